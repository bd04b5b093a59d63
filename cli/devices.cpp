// Device options, device layers and the job printer shared by the card
// commands.
#include "cli/devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/messages.h"
#include "cli/signing.h"
#include "device/platform.h"
#include "device/served/pipe_card.h"
#include "device/served/socket_card.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "base/utf8_path.h"

namespace talvox::cli {

namespace {

using nlohmann::json;

// The job's line before the boot-ROM stage.
constexpr const char* kSwitchLine = "切换MCU的USB状态";

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

}  // namespace

// Interfaces that carry the card's IDs but could not be opened for lack of
// permission: the user is told how to get access, never just "no card".
std::vector<InaccessibleDevice> InaccessibleCardInterfaces(DeviceLayer& layer) {
  std::vector<InaccessibleDevice> cards;
  for (const InaccessibleDevice& d : layer.InaccessibleDevices()) {
    if (d.vendorId == kCardVendorId &&
        (d.productId == kCardProductIdA || d.productId == kCardProductIdB)) {
      cards.push_back(d);
    }
  }
  return cards;
}

void PrintAccessProblems(const std::vector<std::string>& what, const std::string& hint) {
  if (what.empty()) return;
  for (const std::string& line : what) std::cerr << "错误: 没有权限打开 " << line << "\n";
  if (!hint.empty()) std::cerr << "提示: " << hint << "\n";
}

void PrintCardAccessProblems(DeviceLayer& layer) {
  std::vector<std::string> what;
  for (const InaccessibleDevice& d : InaccessibleCardInterfaces(layer)) {
    what.push_back(d.path + " (VID " + Hex4(d.vendorId) + " PID " + Hex4(d.productId) + ")");
  }
  PrintAccessProblems(what, layer.AccessHint());
}

namespace {

// The served cards on `paths`: sockets on POSIX hosts, pipes on Windows.
std::unique_ptr<DeviceLayer> ServedCardLayer(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  if (auto layer = CreateSocketCardLayer(paths)) return layer;
  return CreatePipeCardLayer(paths);
}

constexpr const char* kNoServedCards = "此系统不支持虚拟声卡 (--card)";
constexpr const char* kSimCardName = "sim";

bool NamesCards(const DeviceOptions& options) {
  return !options.cards.empty() || options.sim || !options.ports.empty() || !options.uids.empty();
}

// Upper-case hex, as ChipUidText spells an ID, so that "--uid 00ab..." finds it.
std::string UidKey(std::string uid) {
  for (char& c : uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uid;
}

const char* ModeText(DeviceMode mode) {
  return mode == ModeFlashloader ? "Flashloader 模式" : "BootROM 模式";
}

// The in-process card of --sim, with the flash that --sim-flash kept.
bool AddSimCard(const DeviceOptions& options, Devices* devices, std::string* error) {
  VirtualCardConfig config;
  config.name = kSimCardName;
  std::string mode = options.simMode;
  if (mode.empty()) {
    // Without an embedded flashloader the boot-ROM stage cannot run, so the
    // simulated card starts where such a build can still update it.
    mode = EmbeddedFlashloaderContainer().empty() ? "flashloader" : "rom";
  }
  if (!ParseCardStartMode(mode, &config.startMode) || mode == "auto") {
    *error = "--sim-mode 只能是 rom、flashloader 或 running: " + mode;
    return false;
  }
  if (options.simEmulate) {
    config.emulator = FlashloaderEmulatorIfBuilt();
    if (!config.emulator) {
      *error = kNoEmulatorText;
      return false;
    }
  }
  devices->sim = std::make_unique<VirtualCardLayer>();
  VirtualCard& card = devices->sim->AddCard(config);
  if (!options.simFlash.empty()) {
    // A flash image kept by an earlier run goes back into the card, so that
    // successive runs see the card as the last one left it.
    std::vector<uint8_t> flash;
    std::error_code ec;
    if (std::filesystem::exists(PathFromUtf8(options.simFlash), ec)) {  // else: a new card
      if (!ReadInputFile(options.simFlash, &flash, error)) return false;
      if (flash.size() != card.flashCapacity()) {
        *error = "模拟Flash文件大小不符 (" + std::to_string(flash.size()) + " 字节, 应为 " +
                 std::to_string(card.flashCapacity()) + "): " + options.simFlash;
        return false;
      }
      // Only sectors that hold data: erased ones stay unallocated in the
      // card's sparse flash.
      for (size_t at = 0; at < flash.size(); at += kSectorSize) {
        auto begin = flash.begin() + static_cast<std::ptrdiff_t>(at);
        auto end = begin + static_cast<std::ptrdiff_t>(std::min<size_t>(kSectorSize, flash.size() - at));
        if (std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; })) continue;
        card.WriteFlash(static_cast<uint32_t>(at), std::vector<uint8_t>(begin, end));
      }
    }
  }
  devices->all.Add(devices->sim.get());
  return true;
}

}  // namespace

bool OpenDevices(const DeviceOptions& options, Devices* devices, std::string* error) {
  devices->platform = CreatePlatformDeviceLayer();
  devices->all.Add(devices->platform.get());
  devices->sockets = CreateServedCardLayerFromEnvironment(options.cards);
  if (!options.cards.empty() && !devices->sockets) {
    *error = kNoServedCards;
    return false;
  }
  if (devices->sockets) devices->all.Add(devices->sockets.get());
  return !options.sim || AddSimCard(options, devices, error);
}

bool OpenJobDevices(const DeviceOptions& options, Devices* devices, std::string* error) {
  if (!options.uids.empty()) {
    // A chip's ID is told only by the boot ROM, and only before the job: the
    // IDs are looked up once among the cards the other options leave, and the
    // job then follows each such card by its port, as --port does.
    DeviceOptions others = options;
    others.uids.clear();
    if (!OpenJobDevices(others, devices, error)) return false;
    std::vector<std::string> ports;
    const std::vector<InterfaceReport> cards = SurveyInterfaces(devices->all);
    for (const std::string& wanted : options.uids) {
      auto card = std::find_if(cards.begin(), cards.end(), [&wanted](const InterfaceReport& r) {
        return r.isCard && !r.uid.empty() && r.uid == UidKey(wanted) && !r.port.empty();
      });
      if (card == cards.end()) devices->uidsNotFound.push_back(wanted);
      else ports.push_back(card->port);
    }
    devices->beforeUids = std::move(devices->all);
    devices->all = CompositeDeviceLayer();
    devices->atUids = std::make_unique<PortSelectedLayer>(devices->beforeUids, ports);
    devices->all.Add(devices->atUids.get());
    return true;
  }
  if (!NamesCards(options)) return OpenDevices(options, devices, error);
  // Named cards first, in the order given: a job takes the first card it finds.
  devices->named = ServedCardLayer(options.cards);
  if (!options.cards.empty() && !devices->named) {
    *error = kNoServedCards;
    return false;
  }
  if (devices->named) devices->all.Add(devices->named.get());
  if (options.sim && !AddSimCard(options, devices, error)) return false;
  if (options.ports.empty()) return true;

  // The host's interfaces and the environment's cards only at a --port.
  devices->platform = CreatePlatformDeviceLayer();
  std::vector<std::string> environment =
      VirtualCardPaths({}, std::getenv(kVirtualCardsEnvironment));
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [&options](const std::string& path) {
                                     return std::find(options.cards.begin(), options.cards.end(),
                                                      path) != options.cards.end();
                                   }),
                    environment.end());
  devices->sockets = ServedCardLayer(environment);
  for (DeviceLayer* layer : {devices->platform.get(), devices->sockets.get()}) {
    if (!layer) continue;
    devices->atPorts.push_back(std::make_unique<PortSelectedLayer>(*layer, options.ports));
    devices->all.Add(devices->atPorts.back().get());
  }
  return true;
}

CardSelection CheckCardSelection(const DeviceOptions& options, Devices& devices) {
  CardSelection selection;
  std::vector<InterfaceReport> cards;
  for (InterfaceReport& report : SurveyInterfaces(devices.all)) {
    if (report.isCard && !report.pathTooLong) cards.push_back(std::move(report));
  }
  if (!NamesCards(options)) {
    if (cards.size() <= 1) return selection;
    selection.outcome = CardSelection::Ambiguous;
    selection.message = "找到 " + std::to_string(cards.size()) +
                        " 块声卡, 不知道该用哪一块; 请用 --card、--port、--uid 或 --sim 指定:";
    for (const InterfaceReport& card : cards) {
      selection.message += "\n  " + TerminalSafe(card.path) + "  " + ModeText(card.mode) + "  端口 " +
                           (card.port.empty() ? "未知" : TerminalSafe(card.port)) + "  UID " +
                           (card.uid.empty() ? "未知" : card.uid);
    }
    selection.cards = std::move(cards);
    return selection;
  }
  auto present = [&cards](auto matches) {
    return std::any_of(cards.begin(), cards.end(), matches);
  };
  for (const std::string& name : options.cards) {
    const std::string path = SocketCardDevicePath(name);
    if (!present([&path](const InterfaceReport& r) { return r.path == path; })) {
      selection.missing.push_back(name);
    }
  }
  if (options.sim) {
    const std::string path = VirtualCardLayer::PathFor(kSimCardName);
    if (!present([&path](const InterfaceReport& r) { return r.path == path; })) {
      selection.missing.push_back("--sim");
    }
  }
  for (const std::string& port : options.ports) {
    if (!present([&port](const InterfaceReport& r) { return r.port == port; })) {
      selection.missing.push_back("--port " + port);
    }
  }
  for (const std::string& uid : devices.uidsNotFound) selection.missing.push_back("--uid " + uid);
  if (selection.missing.empty()) return selection;
  selection.outcome = CardSelection::Missing;
  selection.message = "没有找到指定的声卡:";
  for (const std::string& name : selection.missing) selection.message += " " + name;
  return selection;
}

nlohmann::json CardsJson(const std::vector<InterfaceReport>& cards) {
  json list = json::array();
  for (const InterfaceReport& card : cards) {
    list.push_back({{"path", card.path},
                    {"mode", card.mode == ModeFlashloader ? "flashloader" : "rom"},
                    {"port", card.port.empty() ? json(nullptr) : json(card.port)},
                    {"uid", card.uid.empty() ? json(nullptr) : json(card.uid)}});
  }
  return list;
}

void AddDeviceOptions(CLI::App* command, DeviceOptions* options) {
  command->add_option("--card", options->cards, kCardOptionHelp);
  command->add_flag("--sim", options->sim, "加入一块本进程内的虚拟声卡");
}

void AddPortOption(CLI::App* command, DeviceOptions* options) {
  command->add_option("--port", options->ports,
                      "只用插在这个 USB 端口上的声卡 (可重复; `talvox list` 显示端口, "
                      "例如 Linux 上的 1-2.3)");
  command->add_option("--uid", options->uids,
                      "只用芯片唯一ID为此值的声卡 (可重复; 16 位十六进制, `talvox list` 显示; "
                      "只有 BootROM 模式的声卡能读出 UID)");
}

void AddSimOptions(CLI::App* command, DeviceOptions* options) {
  command->add_option("--sim-mode", options->simMode,
                      "--sim 声卡的初始模式: rom、flashloader 或 running "
                      "(默认: 本程序带 Flashloader 时为 rom, 否则为 flashloader)");
  command->add_option("--sim-flash", options->simFlash,
                      "把 --sim 声卡的整个 Flash 保存在 FILE 中 (开始前读入, 结束后写出)");
  command->add_flag("--sim-emulate", options->simEmulate,
                    "--sim 声卡在仿真的 Cortex-M7 上运行本程序下载的 Flashloader (而不是内置模型)");
}

std::string SimOptionsProblem(const DeviceOptions& options) {
  if ((!options.simMode.empty() || !options.simFlash.empty() || options.simEmulate) &&
      !options.sim) {
    return "--sim-mode、--sim-flash 和 --sim-emulate 需要 --sim";
  }
  return "";
}

bool SaveSimFlash(const DeviceOptions& options, Devices& devices, std::string* error) {
  if (!devices.sim || options.simFlash.empty()) return true;
  VirtualCard& card = *devices.sim->cards().front();
  if (card.SaveFlashImage(options.simFlash, error)) return true;
  *error = "无法保存模拟Flash: " + *error;
  return false;
}

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(1) != 0;
#else
  return isatty(1) != 0;
#endif
}

double SimDeviceSeconds(const Devices& devices) {
  double seconds = 0;
  if (devices.sim) {
    for (const auto& card : devices.sim->cards()) seconds += card->modeledDeviceUs() / 1e6;
  }
  return seconds;
}

double ProcessCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& t) {
    return ((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7;  // 100 ns units
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

void ConsoleReporter::AppendLog(const std::string& text) {
  if (text == kSwitchLine) sawBootRom_ = true;
  if (json_) {
    Emit(json{{"event", "log"}, {"text", text}});
    return;
  }
  if (barShown_) std::cout << "\r\033[K";
  std::cout << text << "\n";
  if (barShown_) DrawBar();
  std::cout.flush();
}

void ConsoleReporter::SetPos(int pos) {
  if (json_) {
    Emit(json{{"event", "progress"}, {"pos", pos}});
    return;
  }
  pos_ = pos;
  if (terminal_) {
    barShown_ = true;
    DrawBar();
  } else {
    std::cout << "进度 " << pos << "%\n";
  }
  std::cout.flush();
}

void ConsoleReporter::CardChosen(const std::string& path, const std::string& port,
                                 const std::string& uid) {
  if (json_) {
    Emit(json{{"event", "card"}, {"path", path}, {"port", port.empty() ? json(nullptr) : json(port)},
              {"uid", uid.empty() ? json(nullptr) : json(uid)}});
    return;
  }
  std::cout << "声卡: " << TerminalSafe(path) << " (端口 " << (port.empty() ? "未知" : TerminalSafe(port))
            << ", UID " << (uid.empty() ? "未知" : uid) << ")\n";
  std::cout.flush();
}

void ConsoleReporter::SignatureChecked(const signing::SignatureVerdict& verdict) {
  if (json_) {
    json event = SignatureJson(verdict);
    event["event"] = "signature";
    Emit(event);
    return;
  }
  for (const std::string& line : signing::SignatureLogLines(verdict)) {
    std::cout << TerminalSafe(line) << "\n";
  }
  std::cout.flush();
}

void ConsoleReporter::Finish() {
  if (barShown_) std::cout << "\n";
  barShown_ = false;
}

void ConsoleReporter::Emit(const json& object) {
  std::cout << JsonText(object) << "\n" << std::flush;
}

void ConsoleReporter::DrawBar() {
  constexpr int kWidth = 40;
  int filled = pos_ < 0 ? 0 : (pos_ > 100 ? kWidth : pos_ * kWidth / 100);
  std::cout << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] "
            << pos_ << "%";
}

}  // namespace talvox::cli
