// Device options, device layers and the job printer shared by the card
// commands.
#include "cli/devices.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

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
#include "base/text.h"

namespace talvox::cli {

namespace {

using nlohmann::json;

// The job's line before the boot-ROM stage.
constexpr const char* kSwitchLine = "切换MCU的USB状态";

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
    what.push_back(d.path + " (VID " + HexDigits(d.vendorId, 4) + " PID " + HexDigits(d.productId, 4) + ")");
  }
  PrintAccessProblems(what, layer.AccessHint());
}

namespace {

class CliCardLayers : public CardLayerFactory {
 public:
  std::unique_ptr<DeviceLayer> Host() override { return CreatePlatformDeviceLayer(); }
  std::unique_ptr<DeviceLayer> Served(const std::vector<std::string>& addresses) override {
    if (addresses.empty()) return nullptr;
    if (auto layer = CreateSocketCardLayer(addresses)) return layer;
    return CreatePipeCardLayer(addresses);
  }
  std::vector<std::string> EnvironmentCards() override {
    return VirtualCardPaths({}, std::getenv(kVirtualCardsEnvironment));
  }
  std::string ServedPath(const std::string& address) override {
    return SocketCardDevicePath(address);
  }
};

constexpr const char* kNoServedCards = "此系统不支持虚拟声卡 (--card)";
constexpr const char* kSimCardName = "sim";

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
  return true;
}

CardChoice ChoiceOf(const DeviceOptions& options, Devices& devices) {
  CardChoice choice;
  choice.cards = options.cards;
  choice.ports = options.ports;
  if (devices.sim) {
    choice.inProcess = devices.sim.get();
    choice.inProcessPath = VirtualCardLayer::PathFor(kSimCardName);
    choice.inProcessName = "--sim";
  }
  return choice;
}

}  // namespace

CardLayerFactory& CommandLineCardLayers() {
  static CliCardLayers layers;
  return layers;
}

bool OpenDevices(const DeviceOptions& options, Devices* devices, std::string* error) {
  if (options.sim && !AddSimCard(options, devices, error)) return false;
  if (OpenEveryCard(ChoiceOf(options, *devices), CommandLineCardLayers(), devices)) return true;
  *error = kNoServedCards;
  return false;
}

bool OpenJobDevices(const DeviceOptions& options, Devices* devices, std::string* error) {
  if (options.sim && !AddSimCard(options, devices, error)) return false;
  if (!OpenJobLayers(ChoiceOf(options, *devices), CommandLineCardLayers(), devices)) {
    *error = kNoServedCards;
    return false;
  }
  if (options.uids.empty()) return true;
  // A chip's ID is told only by the boot ROM, and only before the job: the
  // IDs are looked up once among the cards the other options leave, and the
  // job then follows each such card by its port, as --port does.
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

CardSelectionText CheckCardSelection(const DeviceOptions& options, Devices& devices) {
  CardSelection selection =
      talvox::CheckCardSelection(ChoiceOf(options, devices), CommandLineCardLayers(), devices);
  CardSelectionText text;
  text.outcome = selection.outcome;
  text.missing = selection.missing;
  if (selection.outcome == CardSelection::Ambiguous) {
    text.message = "找到 " + std::to_string(selection.cards.size()) +
                   " 块声卡, 不知道该用哪一块; 请用下面的 --port (或 --card、--uid、--sim) 指定:";
    // Each card with the option that chooses it: every card the tool sees
    // has a port, a served one too (its address, unless it was given one).
    for (const InterfaceReport& card : selection.cards) {
      text.message += "\n  " + (card.port.empty() ? std::string("(端口未知)") : "--port " + TerminalSafe(card.port)) +
                      "  " + ModeText(card.mode) + "  " + TerminalSafe(card.path) + "  UID " +
                      (card.uid.empty() ? "未知" : card.uid);
    }
  }
  // An ID that no card had is missing as a named card is.
  for (const std::string& uid : devices.uidsNotFound) text.missing.push_back("--uid " + uid);
  if (!text.missing.empty() && text.outcome != CardSelection::Ambiguous) {
    text.outcome = CardSelection::Missing;
    text.message = "没有找到指定的声卡:";
    for (const std::string& name : text.missing) text.message += " " + name;
  }
  text.cards = std::move(selection.cards);
  return text;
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

DeviceLayer& JobLayer(const DeviceOptions& options, Devices& devices) {
  if (!options.verbose) return devices.all;
  if (!devices.traced) {
    auto started = std::make_shared<std::chrono::steady_clock::time_point>();
    auto first = std::make_shared<bool>(true);
    devices.traced = std::make_unique<TracedDeviceLayer>(devices.all, [started, first](const TracedReport& e) {
      const auto now = std::chrono::steady_clock::now();
      if (*first) *started = now, *first = false;
      const double ms = std::chrono::duration<double, std::milli>(now - *started).count();
      char head[64];
      std::snprintf(head, sizeof head, "[%9.1f ms] %s ", ms, e.direction == TracedReport::kToCard ? "发送" : "接收");
      std::string line = head;
      if (!e.completed) {
        line += "超时或失败, 无报告";
      } else if (e.length == 0) {
        line += "0 字节";
      } else {
        // A data report carries 1 KiB: its first 64 bytes say what it is.
        line += "报告 " + std::to_string(e.bytes[0]) + ", " + std::to_string(e.length) +
                " 字节: " + ReportBytesText(e.bytes + 1, e.length - 1, 64);
      }
      std::cerr << line + "\n" << std::flush;
    });
  }
  return *devices.traced;
}

double SimDeviceSeconds(const Devices& devices) {
  double seconds = 0;
  if (devices.sim) {
    for (const auto& card : devices.sim->cards()) seconds += card->modeledDeviceUs() / 1e6;
  }
  return seconds;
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
  shownPos_.store(pos);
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

std::string ConsoleReporter::Whereabouts() const {
  std::string card;
  {
    std::lock_guard<std::mutex> lock(cardMutex_);
    card = card_;
  }
  return (card.empty() ? std::string("正在寻找声卡") : "声卡 " + TerminalSafe(card)) + ", 进度 " +
         std::to_string(shownPos_.load()) + "%";
}

int32_t RunToItsEnd(const char* what, const ConsoleReporter& reporter,
                    const std::function<int32_t()>& job) {
  CatchInterrupts();
  const int before = Interrupts().load();
  std::atomic<bool> done{false};
  int32_t result = 0;
  std::thread worker([&] {
    result = job();
    done.store(true);
  });
  int seen = before;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = Interrupts().load();
    if (now == seen || done.load()) continue;
    // On a line of its own, below a progress bar.
    std::cerr << "\n"
              << (seen == before
                      ? std::string("已收到中断: 正在进行的") + what +
                            "任务会做完再退出 (中途停止会留下写了一半的声卡); 再按 Ctrl+C 显示其进度"
                      : std::string("仍在进行: ") + what + " (" + reporter.Whereabouts() + ")")
              << "\n" << std::flush;
    seen = now;
  }
  worker.join();
  InterruptibleWorkDone();
  if (seen != before) {
    std::cerr << what << "任务已结束 (结果 " << result << "), 按中断的要求退出\n" << std::flush;
  }
  return result;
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
