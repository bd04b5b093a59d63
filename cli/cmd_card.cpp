// `talvox card serve`: plays a virtual card (or, with --count N, N of them,
// each with its own faults) on a Unix-domain socket (POSIX) or a named pipe
// (Windows) until SIGINT or SIGTERM (Ctrl+C or Ctrl+Break on Windows), so
// that `talvox list`, `detect` and `update` (with --card PATH or
// TALVOX_VIRTUAL_CARDS) can be tried without hardware.
// `talvox card inspect`: shows what a card's state file holds and can export
// the whole flash.
//
// Exit codes: 0 success; 2 usage or I/O error (bad option value, a socket that
// cannot be set up, a state file that cannot be read or written).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "cli/commands.h"
#include "cli/messages.h"
#include "device/served/pipe_card.h"
#include "device/served/socket_card.h"
#include "card/card_servers.h"
#include "card/virtual_card.h"
#ifdef TALVOX_HAS_USBREDIR
#include "card/usbredir/usbredir_server.h"
#endif

namespace talvox::cli {
namespace {

using Json = nlohmann::json;

enum ExitCode { kExitOk = 0, kExitUsage = 2 };

std::atomic<bool> gStopServing{false};

extern "C" void OnStopSignal(int) { gStopServing.store(true); }

#if defined(_WIN32)
// Ctrl+C and Ctrl+Break (and closing the console) stop the server, which then
// saves the card's state file before the process ends.
BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      gStopServing.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}
#endif

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed > limit) return false;
  *value = parsed;
  return true;
}

// VID:PID:REL, or "a" / "b" for the two known cards.
bool ParseRunningIdentity(const std::string& text, UsbIdentity* identity) {
  if (text == "a") *identity = kTalvoxCardA;
  else if (text == "b") *identity = kTalvoxCardB;
  else {
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    uint64_t vid = 0, pid = 0, rel = 0;
    if (second == std::string::npos || !ParseUnsigned(text.substr(0, first), 0xFFFF, &vid) ||
        !ParseUnsigned(text.substr(first + 1, second - first - 1), 0xFFFF, &pid) ||
        !ParseUnsigned(text.substr(second + 1), 0xFFFF, &rel)) {
      return false;
    }
    *identity = UsbIdentity{static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                            static_cast<uint16_t>(rel)};
  }
  return true;
}

// The options that describe a card, shared by serve and inspect.
struct CardOptions {
  std::string name = "card";
  std::string port;
  std::string mode = "auto";
  std::string flashId = "0x16EF";
  std::string stateFile;
  std::string timing = "off";
  std::vector<std::string> faults;
  uint32_t reenumerateMs = 300;
  std::string runningIdentity = "a";
  std::string productId = "0x0130";
  std::string statusRegisters;
  bool writeEnableRequired = false;
  bool emulateFlashloader = false;
  std::string romState = "serial-download";
};

void AddDescriptionOptions(CLI::App* command, CardOptions* options) {
  command->add_option("--flash-id", options->flashId,
                      "Flash ID: 低字节为厂商代码, 高字节为容量代码")
      ->capture_default_str();
  command->add_option("--state", options->stateFile,
                      "把 Flash、状态寄存器和熔丝保存在此文件中");
}

bool BuildConfig(const CardOptions& options, VirtualCardConfig* config, std::string* error) {
  config->name = options.name;
  config->port = options.port;
  uint64_t value = 0;
  if (!ParseCardStartMode(options.mode, &config->startMode)) {
    *error = "--mode: auto, running, rom or flashloader";
    return false;
  }
  if (!ParseUnsigned(options.flashId, 0xFFFF, &value)) {
    *error = "--flash-id: a 16-bit number such as 0x16EF";
    return false;
  }
  config->flashId = static_cast<uint16_t>(value);
  if (!ParseCardTimingModel(options.timing, &config->timing)) {
    *error = "--timing: off, hs or fs";
    return false;
  }
  for (const auto& text : options.faults) {
    CardFault fault;
    if (!ParseCardFault(text, &fault, error)) return false;
    config->faults.push_back(fault);
  }
  config->reenumerateMs = options.reenumerateMs;
  if (!ParseRunningIdentity(options.runningIdentity, &config->running)) {
    *error = "--running-identity: a, b or VID:PID:RELEASE";
    return false;
  }
  if (!ParseUnsigned(options.productId, 0xFFFF, &value)) {
    *error = "--product-id: a 16-bit number";
    return false;
  }
  config->hidProductId = static_cast<uint16_t>(value);
  if (!options.statusRegisters.empty()) {
    std::string list = options.statusRegisters;
    for (int i = 0; i < 3 && !list.empty(); ++i) {
      size_t comma = list.find(',');
      if (!ParseUnsigned(list.substr(0, comma), 0xFF, &value)) {
        *error = "--status: up to three byte values, SR1[,SR2[,SR3]]";
        return false;
      }
      config->statusRegisters[i] = static_cast<uint8_t>(value);
      list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    if (!list.empty()) {
      *error = "--status: up to three byte values, SR1[,SR2[,SR3]]";
      return false;
    }
  }
  config->statusWriteNeedsWriteEnable = options.writeEnableRequired;
  config->stateFile = options.stateFile;
  return true;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Where the card is served: exactly one of a socket path and a pipe name.
struct ServeWhere {
  std::string socketPath;
  std::string pipePath;
  std::string usbredirPath;  // the card as a USB device for a QEMU guest
};

// What a server of several cards (--count N) takes per card: an option value
// "K=VALUE" is card K's alone (1-based), a plain "VALUE" every card's.
struct PerCardOptions {
  unsigned count = 1;
  std::vector<std::string> reenumerateMs;  // [K=]MS
  std::vector<std::string> replugMs;       // [K=]MS: back on the bus after an unplug
};

// The values of `items` that apply to card `index` (1-based), or false with
// *error for a bad K.
bool ValuesFor(const std::vector<std::string>& items, unsigned index, unsigned count,
               std::vector<std::string>* values, std::string* error) {
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    uint64_t card = 0;
    if (equals == std::string::npos) {
      values->push_back(item);
      continue;
    }
    if (!ParseUnsigned(item.substr(0, equals), count, &card) || card == 0) {
      *error = "\"" + item + "\": K= 须为 1 到 " + std::to_string(count) + " 的声卡序号";
      return false;
    }
    if (card == index) values->push_back(item.substr(equals + 1));
  }
  return true;
}

// One card of a server: its configuration and where it is served.
struct ServedCardPlan {
  VirtualCardConfig config;
  std::string address;
  uint32_t replugMs = 0;  // 0: an unplugged card stays off the bus
};

// The cards of `card serve`: one, or N with "-K" behind the address, the
// port and the state file of each, so that every card has its own.
bool PlanCards(const CardOptions& options, const PerCardOptions& perCard, const std::string& address,
               std::vector<ServedCardPlan>* plans, std::string* error) {
  for (unsigned k = 1; k <= perCard.count; ++k) {
    const std::string suffix = perCard.count == 1 ? "" : "-" + std::to_string(k);
    CardOptions own = options;
    own.faults.clear();
    std::vector<std::string> reenumerate, replug;
    if (!ValuesFor(options.faults, k, perCard.count, &own.faults, error) ||
        !ValuesFor(perCard.reenumerateMs, k, perCard.count, &reenumerate, error) ||
        !ValuesFor(perCard.replugMs, k, perCard.count, &replug, error)) {
      return false;
    }
    uint64_t value = 0;
    if (!reenumerate.empty()) {
      if (!ParseUnsigned(reenumerate.back(), 600000, &value)) {
        *error = "--reenumerate-ms: [K=]毫秒数";
        return false;
      }
      own.reenumerateMs = static_cast<uint32_t>(value);
    }
    ServedCardPlan plan;
    if (!replug.empty()) {
      if (!ParseUnsigned(replug.back(), 600000, &value) || value == 0) {
        *error = "--replug-ms: [K=]毫秒数 (大于 0)";
        return false;
      }
      plan.replugMs = static_cast<uint32_t>(value);
    }
    if (!own.stateFile.empty()) own.stateFile += suffix;
    if (perCard.count > 1) own.name += suffix;
    if (!own.port.empty()) own.port += suffix;
    if (!BuildConfig(own, &plan.config, error)) return false;
    plan.address = address + suffix;
    // Without --port the card says it hangs where it is served: two cards on
    // one machine never share a port, as two real cards never share a socket
    // of a hub, whatever their --name.
    if (plan.config.port.empty()) plan.config.port = plan.address;
    plans->push_back(std::move(plan));
  }
  return true;
}

// Plugs a card that left the bus for good (an unplug fault) in again after
// `replugMs`, as a person does with a card pulled out in the middle of a job.
void ReplugWhileServing(VirtualCard& card, uint32_t replugMs) {
  while (!gStopServing.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (card.mode() != CardMode::Absent || card.UsUntilReturn() != 0) continue;
    for (uint32_t waited = 0; waited < replugMs && !gStopServing.load(); waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gStopServing.load()) card.PowerCycle();
  }
}

int Serve(const CardOptions& options, const PerCardOptions& perCard, const ServeWhere& where,
          bool verbose) {
  const int places = !where.socketPath.empty() + !where.pipePath.empty() +
                     !where.usbredirPath.empty();
  if (places != 1) {
    std::cerr << "talvox card serve: 需要 --socket PATH、--pipe \\\\.\\pipe\\NAME 或 --usbredir PATH 之一\n";
    return kExitUsage;
  }
  const bool onPipe = !where.pipePath.empty();
  const bool onUsbredir = !where.usbredirPath.empty();
  const std::string& address =
      onPipe ? where.pipePath : onUsbredir ? where.usbredirPath : where.socketPath;
#ifndef TALVOX_HAS_USBREDIR
  if (onUsbredir) {
    std::cerr << "talvox card serve: 此版本不含 usbredir 服务器 (构建时需要 libusbredirparser-dev)\n";
    return kExitUsage;
  }
#endif
  std::vector<ServedCardPlan> plans;
  std::string error;
  if (perCard.count == 0 || perCard.count > 64) {
    std::cerr << "talvox card serve: --count: 1 到 64\n";
    return kExitUsage;
  }
  if (!PlanCards(options, perCard, address, &plans, &error)) {
    std::cerr << "talvox card serve: " << error << "\n";
    return kExitUsage;
  }
  if (!onUsbredir && (onPipe ? !PipeCardsSupported() : !SocketCardsSupported())) {
    std::cerr << "talvox card serve: " << (onPipe ? "named pipes" : "socket cards")
              << " are not supported on this system\n";
    return kExitUsage;
  }
  std::vector<std::unique_ptr<VirtualCard>> cards;
  for (ServedCardPlan& plan : plans) {
    if (options.emulateFlashloader) {
      plan.config.emulator = FlashloaderEmulatorIfBuilt(options.romState);
      if (!plan.config.emulator) {
        std::cerr << "talvox card serve: " << kNoEmulatorText << "\n";
        return kExitUsage;
      }
    }
    cards.push_back(std::make_unique<VirtualCard>(plan.config, SystemClock()));
    if (!cards.back()->LoadState(&error)) {
      std::cerr << "talvox card serve: " << error << "\n";
      return kExitUsage;
    }
    if (verbose) {
      const std::string name = plan.config.name;
      cards.back()->SetEventLog([name](const std::string& line) {
        std::cerr << (name + ": " + line + "\n") << std::flush;
      });
    }
  }

  gStopServing.store(false);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#if defined(_WIN32)
  // A parent that ignores Ctrl+C passes that on to its children; the server
  // must hear it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#endif

  // One server per card, each on its own thread: a card's faults and its
  // pace never hold up another.
  std::mutex printing;
  std::vector<int32_t> results(cards.size(), 0);
  std::vector<std::string> errors(cards.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cards.size(); ++i) {
    threads.emplace_back([&, i] {
      VirtualCard& card = *cards[i];
      const ServedCardPlan& plan = plans[i];
      auto ready = [&] {
        std::lock_guard<std::mutex> lock(printing);
        std::printf("talvox card: %s card (flash ID %s) ready on %s\n", CardModeName(card.mode()),
                    Hex(plan.config.flashId, 4).c_str(), plan.address.c_str());
        std::fflush(stdout);
      };
      if (onUsbredir) {
#ifdef TALVOX_HAS_USBREDIR
        std::function<void(const std::string&)> log;
        if (verbose) log = [](const std::string& line) { std::cerr << line << "\n"; };
        results[i] = ServeCardOnUsbredir(card, plan.address, gStopServing, ready, log, &errors[i]);
#endif
      } else {
        results[i] = onPipe ? ServeCardOnPipe(card, plan.address, gStopServing, ready, &errors[i])
                            : ServeCardOnSocket(card, plan.address, gStopServing, ready, &errors[i]);
      }
      // A card that cannot be served ends the whole server: the others would
      // stand for a line that is not there.
      if (results[i] != 0) gStopServing.store(true);
    });
    if (plans[i].replugMs != 0) {
      threads.emplace_back([&, i] { ReplugWhileServing(*cards[i], plans[i].replugMs); });
    }
  }
  for (std::thread& thread : threads) thread.join();

  int exit = kExitOk;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (results[i] != 0) {
      std::cerr << "talvox card serve: " << errors[i] << "\n";
      exit = kExitUsage;
    }
    if (!cards[i]->SaveState(&error)) {
      std::cerr << "talvox card serve: " << error << "\n";
      exit = kExitUsage;
    }
  }
  if (exit != kExitOk) return exit;
  if (plans.front().config.timing != CardTimingModel::Off) {
    // What the served job cost the card by its timing model, for benchmarks.
    for (size_t i = 0; i < cards.size(); ++i) {
      std::printf("talvox card: %smodeled device time %.1f ms\n",
                  cards.size() == 1 ? "" : (plans[i].address + ": ").c_str(),
                  cards[i]->modeledDeviceUs() / 1000.0);
    }
  }
  std::printf("talvox card: stopped\n");
  return kExitOk;
}

int Inspect(const CardOptions& options, const std::string& exportPath, bool json) {
  VirtualCardConfig config;
  std::string error;
  if (options.stateFile.empty()) {
    std::cerr << "talvox card inspect: --state FILE is required\n";
    return kExitUsage;
  }
  if (!BuildConfig(options, &config, &error)) {
    std::cerr << "talvox card inspect: " << error << "\n";
    return kExitUsage;
  }
  // Read only: the card must not write the file back.
  std::string stateFile = config.stateFile;
  VirtualCard card(config, SystemClock());
  if (!card.LoadState(&error)) {
    std::cerr << "talvox card inspect: " << error << "\n";
    return kExitUsage;
  }
  if (!exportPath.empty() && !card.SaveFlashImage(exportPath, &error)) {
    std::cerr << "talvox card inspect: " << error << "\n";
    return kExitUsage;
  }
  Json fuses = Json::object();
  for (uint32_t word = 0; word < kCardFuseWords; ++word) {
    if (card.Fuse(word) != 0) fuses[std::to_string(word)] = Hex(card.Fuse(word), 8);
  }
  Json report{{"state", stateFile},
              {"flash_id", Hex(config.flashId, 4)},
              {"capacity", card.flashCapacity()},
              {"sectors_in_use", card.AllocatedFlashSectors()},
              {"status_registers",
               {Hex(card.StatusRegister(0), 2), Hex(card.StatusRegister(1), 2),
                Hex(card.StatusRegister(2), 2)}},
              {"fuses", fuses},
              {"bootable", card.IsFlashBootable()},
              {"power_on_mode", CardModeName(card.mode())}};
  if (!exportPath.empty()) report["exported"] = exportPath;
  if (json) {
    std::cout << JsonText(report, 2) << "\n";
  } else {
    std::cout << "state          " << stateFile << "\n"
              << "flash          " << Hex(config.flashId, 4) << ", " << card.flashCapacity()
              << " bytes, " << card.AllocatedFlashSectors() << " sectors in use\n"
              << "status         " << report["status_registers"].dump() << "\n"
              << "fuses          " << fuses.dump() << "\n"
              << "bootable       " << (card.IsFlashBootable() ? "yes" : "no") << "\n"
              << "power-on mode  " << CardModeName(card.mode()) << "\n";
    if (!exportPath.empty()) std::cout << "flash image    " << exportPath << "\n";
  }
  return kExitOk;
}

}  // namespace

void AddCardCommands(CLI::App& app, int* exitCode) {
  CLI::App* card = app.add_subcommand("card", "虚拟 TALVOX 声卡: 无需硬件即可试用和测试本工具");
  card->require_subcommand(1);

  auto serveOptions = std::make_shared<CardOptions>();
  auto perCard = std::make_shared<PerCardOptions>();
  auto where = std::make_shared<ServeWhere>();
  auto verbose = std::make_shared<bool>(false);
  CLI::App* serve = card->add_subcommand(
      "serve", "在 Unix 套接字 (Linux) 或命名管道 (Windows) 上模拟一块声卡, "
               "直到 SIGINT/SIGTERM 或 Ctrl+C/Ctrl+Break "
               "(协议见 docs/virtual-card.md; 故障: no-answer@N|COMMAND[#n], short@…, wrong-id@…, "
               "hab-closed[@…], wrong-ack[@WRITE_FILE|SKIP_DCD_HEADER], bad-sector@ADDR[:K], "
               "stuck-bits@ADDR, no-flashloader, unplug@…)");
  serve->add_option("--socket", where->socketPath, "监听的套接字路径 (Linux)");
  serve->add_option("--pipe", where->pipePath, "监听的命名管道, 如 \\\\.\\pipe\\talvox-card (Windows)");
  serve->add_option("--usbredir", where->usbredirPath,
                    "作为真实 USB 设备, 在此 Unix 套接字上等待 QEMU 的 usb-redir 设备连接 (Linux)");
  serve->add_option("--mode", serveOptions->mode, "初始模式: auto (按 Flash 和熔丝上电启动)、running、rom、flashloader")
      ->capture_default_str();
  AddDescriptionOptions(serve, serveOptions.get());
  serve->add_option("--timing", serveOptions->timing, "时间模型: off、hs (高速 USB)、fs (全速 USB)")
      ->capture_default_str();
  serve->add_option("--count", perCard->count,
                    "在一个进程中模拟 N 块声卡, 各有自己的套接字 (管道)、端口和状态文件: "
                    "地址、--port 和 --state 后加 -1 … -N")
      ->capture_default_str();
  serve->add_option("--fault", serveOptions->faults,
                    "按需注入故障 (可重复); K=故障 只用于第 K 块声卡");
  // "[K=]MS": the parser refuses anything else, naming the value, as it
  // does for any number.
  const CLI::Validator perCardMs(
      [](std::string& value) {
        const size_t equals = value.find('=');
        uint64_t number = 0;
        const bool good = ParseUnsigned(value.substr(equals == std::string::npos ? 0 : equals + 1),
                                        600000, &number) &&
                          (equals == std::string::npos ||
                           ParseUnsigned(value.substr(0, equals), 64, &number));
        return good ? std::string() : value;
      },
      "[K=]MS");
  serve->add_option("--reenumerate-ms", perCard->reenumerateMs,
                    "跳转、重启或模式切换后离开总线的时间 (毫秒, 默认 300); K=毫秒 只用于第 K 块声卡")
      ->check(perCardMs);
  serve->add_option("--replug-ms", perCard->replugMs,
                    "被拔出 (unplug 故障) 的声卡过这么多毫秒后重新插上; K=毫秒 只用于第 K 块声卡")
      ->check(perCardMs);
  serve->add_option("--running-identity", serveOptions->runningIdentity,
                    "运行固件的 USB 标识: a (0x20B1:0x0008:0x06C5)、b "
                    "(0x152A:0x85DD:0x06F2) 或 VID:PID:RELEASE")
      ->capture_default_str();
  serve->add_option("--product-id", serveOptions->productId, "BootROM 和 Flashloader 的 HID 产品 ID")
      ->capture_default_str();
  serve->add_option("--status", serveOptions->statusRegisters,
                    "新声卡的 Flash 状态寄存器: SR1[,SR2[,SR3]] (默认 0x00,0x02,0x60)");
  serve->add_flag("--wren-required", serveOptions->writeEnableRequired,
                  "Flash 不接受没有写使能的状态寄存器写入, 写保护因此无法解除");
  serve->add_flag("--emulate-flashloader", serveOptions->emulateFlashloader,
                  "跳转后在仿真的 Cortex-M7 上逐条指令运行下载到 RAM 的 Flashloader, "
                  "而不是内置的 Flashloader 模型");
  serve->add_option("--rom-state", serveOptions->romState,
                    "仿真时 BootROM 跳转前留下的芯片状态: serial-download、after-flash-boot、"
                    "watchdog-running、watchdogs-locked 或 after-firmware-switch")
      ->check(CLI::IsMember(kRomStates))
      ->capture_default_str();
  serve->add_option("--name", serveOptions->name, "日志中的名称")->capture_default_str();
  serve->add_option("--port", serveOptions->port,
                    "声卡所在的 USB 端口名, 随每个标识发出 (默认: --socket 或 --pipe 的路径)");
  serve->add_flag("-v,--verbose", *verbose, "在 stderr 上记录每条命令和总线变化");
  serve->callback([=] { *exitCode = Serve(*serveOptions, *perCard, *where, *verbose); });

  auto inspectOptions = std::make_shared<CardOptions>();
  auto exportPath = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* inspect = card->add_subcommand("inspect", "显示声卡状态文件; 导出其 Flash");
  AddDescriptionOptions(inspect, inspectOptions.get());
  inspect->add_option("--export-flash", *exportPath, "把整个 Flash (容量大小) 写到此文件");
  inspect->add_flag("--json", *json, "输出一个 JSON 对象");
  inspect->callback([=] { *exitCode = Inspect(*inspectOptions, *exportPath, *json); });
}

}  // namespace talvox::cli
