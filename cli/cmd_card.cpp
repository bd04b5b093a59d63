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
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/platform.h"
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

std::atomic<bool> gStopServing{false};

// VID:PID:REL, or "a" / "b" for the two known cards.
bool ParseRunningIdentity(const std::string& text, UsbIdentity* identity) {
  if (text == "a") *identity = kTalvoxCardA;
  else if (text == "b") *identity = kTalvoxCardB;
  else {
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    uint64_t vid = 0, pid = 0, rel = 0;
    if (second == std::string::npos || !ParseNumber(text.substr(0, first), 0xFFFF, &vid) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), 0xFFFF, &pid) ||
        !ParseNumber(text.substr(second + 1), 0xFFFF, &rel)) {
      return false;
    }
    *identity = UsbIdentity{static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                            static_cast<uint16_t>(rel)};
  }
  return true;
}

bool BuildConfig(const CardOptions& options, VirtualCardConfig* config, std::string* error) {
  config->name = options.name;
  config->port = options.port;
  uint64_t value = 0;
  if (!ParseCardStartMode(options.mode, &config->startMode)) {
    *error = "--mode 只能是 auto、running、rom 或 flashloader: " + options.mode;
    return false;
  }
  if (!ParseNumber(options.flashId, 0xFFFF, &value)) {
    *error = "--flash-id 应为 16 位的数, 如 0x16EF: " + options.flashId;
    return false;
  }
  config->flashId = static_cast<uint16_t>(value);
  if (!ParseCardTimingModel(options.timing, &config->timing)) {
    *error = "--timing 只能是 off、hs 或 fs: " + options.timing;
    return false;
  }
  for (const auto& text : options.faults) {
    CardFault fault;
    if (!ParseCardFault(text, &fault, error)) return false;
    config->faults.push_back(fault);
  }
  config->reenumerateMs = options.reenumerateMs;
  if (!ParseRunningIdentity(options.runningIdentity, &config->running)) {
    *error = "--running-identity 应为 a、b 或 VID:PID:RELEASE: " + options.runningIdentity;
    return false;
  }
  if (!ParseNumber(options.productId, 0xFFFF, &value)) {
    *error = "--product-id 应为 16 位的数: " + options.productId;
    return false;
  }
  config->hidProductId = static_cast<uint16_t>(value);
  if (!options.statusRegisters.empty()) {
    std::string list = options.statusRegisters;
    for (int i = 0; i < 3 && !list.empty(); ++i) {
      size_t comma = list.find(',');
      if (!ParseNumber(list.substr(0, comma), 0xFF, &value)) {
        *error = "--status 应为至多三个字节值 SR1[,SR2[,SR3]]: " + options.statusRegisters;
        return false;
      }
      config->statusRegisters[i] = static_cast<uint8_t>(value);
      list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    if (!list.empty()) {
      *error = "--status 应为至多三个字节值 SR1[,SR2[,SR3]]: " + options.statusRegisters;
      return false;
    }
  }
  config->statusWriteNeedsWriteEnable = options.writeEnableRequired;
  config->stateFile = options.stateFile;
  return true;
}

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
    if (!ParseNumber(item.substr(0, equals), count, &card) || card == 0) {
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
      if (!ParseNumber(reenumerate.back(), kMaxCardDelayMs, &value)) {
        *error = "--reenumerate-ms: [K=]毫秒数";
        return false;
      }
      own.reenumerateMs = static_cast<uint32_t>(value);
    }
    ServedCardPlan plan;
    if (!replug.empty()) {
      if (!ParseNumber(replug.back(), kMaxCardDelayMs, &value) || value == 0) {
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

}  // namespace

int RunCardServe(const ServeOptions& serve) {
  const CardOptions& options = serve.card;
  const PerCardOptions& perCard = serve.perCard;
  const ServeWhere& where = serve.where;
  const bool verbose = serve.verbose;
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
  if (perCard.count == 0 || perCard.count > kMaxServedCards) {
    std::cerr << "talvox card serve: --count 应在 1 到 " << kMaxServedCards << " 之间: " << perCard.count
              << "\n";
    return kExitUsage;
  }
  if (!PlanCards(options, perCard, address, &plans, &error)) {
    std::cerr << "talvox card serve: " << error << "\n";
    return kExitUsage;
  }
  if (!onUsbredir && (onPipe ? !PipeCardsSupported() : !SocketCardsSupported())) {
    std::cerr << "talvox card serve: 此系统不支持" << (onPipe ? "命名管道 (--pipe)" : "套接字声卡 (--socket)")
              << "\n";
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

  // Ctrl+C, SIGINT, SIGTERM (Ctrl+Break and closing the console on Windows)
  // stop the server, which then saves the cards' state files before the
  // process ends.
  gStopServing.store(false);
  CatchInterrupts();
  const int interruptsBefore = Interrupts().load();
  std::atomic<bool> stopped{false};
  std::thread heed([&] {
    while (!stopped.load()) {
      if (Interrupts().load() != interruptsBefore) gStopServing.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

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
        // Scripts and tests wait for "已就绪: " and the address after it.
        std::printf("talvox card: %s 模式的声卡 (Flash ID %s) 已就绪: %s\n", CardModeName(card.mode()),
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
  stopped.store(true);
  heed.join();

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
  InterruptibleWorkDone();  // the state files are saved
  if (exit != kExitOk) return exit;
  if (plans.front().config.timing != CardTimingModel::Off) {
    // What the served job cost the card by its timing model, for benchmarks.
    for (size_t i = 0; i < cards.size(); ++i) {
      std::printf("talvox card: %s按时间模型声卡用时 %.1f ms\n",
                  cards.size() == 1 ? "" : (plans[i].address + ": ").c_str(),
                  cards[i]->modeledDeviceUs() / 1000.0);
    }
  }
  std::printf("talvox card: 已停止\n");
  return kExitOk;
}

int RunCardInspect(const InspectOptions& inspect) {
  const CardOptions& options = inspect.card;
  const std::string& exportPath = inspect.exportPath;
  const bool json = inspect.json;
  VirtualCardConfig config;
  std::string error;
  // Errors as every command gives them: a line on stderr, or the one JSON
  // object.
  auto fail = [json](const std::string& message) {
    if (json) std::cout << JsonText(ErrorJson(message, kExitUsage)) << "\n";
    else std::cerr << "talvox card inspect: " << message << "\n";
    return kExitUsage;
  };
  if (!BuildConfig(options, &config, &error)) return fail(error);
  // Read only: the card must not write the file back.
  std::string stateFile = config.stateFile;
  VirtualCard card(config, SystemClock());
  if (!card.LoadState(&error)) return fail(error);
  if (!exportPath.empty() && !card.SaveFlashImage(exportPath, &error)) return fail(error);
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
    std::cout << JsonText(report) << "\n";
  } else {
    std::cout << "状态文件    " << TerminalSafe(stateFile) << "\n"
              << "Flash       " << Hex(config.flashId, 4) << ", " << card.flashCapacity()
              << " 字节, 使用中的扇区 " << card.AllocatedFlashSectors() << " 个\n"
              << "状态寄存器  " << report["status_registers"].dump() << "\n"
              << "熔丝        " << (fuses.empty() ? "(全为 0)" : fuses.dump()) << "\n"
              << "可从Flash启动 " << (card.IsFlashBootable() ? "是" : "否") << "\n"
              << "上电模式    " << CardModeName(card.mode()) << "\n";
    if (!exportPath.empty()) std::cout << "Flash 映像  " << TerminalSafe(exportPath) << "\n";
  }
  return kExitOk;
}

std::string PerCardMsProblem(const std::string& value) {
  const size_t equals = value.find('=');
  uint64_t number = 0;
  const bool good =
      ParseNumber(value.substr(equals == std::string::npos ? 0 : equals + 1), kMaxCardDelayMs, &number) &&
      (equals == std::string::npos || ParseNumber(value.substr(0, equals), kMaxServedCards, &number));
  return good ? std::string() : value;
}

}  // namespace talvox::cli
