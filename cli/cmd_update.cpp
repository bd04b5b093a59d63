// `talvox list`, `talvox detect` and `talvox update`: the devices the tool can
// see, the mode switch of running cards, and one update job against the card
// it finds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#define TALVOX_ISATTY(fd) _isatty(fd)
#else
#include <sys/resource.h>
#include <unistd.h>
#define TALVOX_ISATTY(fd) isatty(fd)
#endif

#include "cli/commands.h"
#include "cli/input_file.h"
#include "device/platform.h"
#include "device/probe.h"
#include "device/usb_walk.h"
#include "device/virtual/socket_card.h"
#include "device/virtual/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/package.h"
#include "package/utf8_path.h"

namespace talvox::cli {
namespace {

using nlohmann::json;

// Texts of the dialog's result box.
constexpr const char* kUpdateSucceeded = "固件升级成功!";
constexpr const char* kUpdateFailed = "固件升级失败!";
constexpr const char* kCardOptionHelp =
    "由 `talvox card serve` 提供的虚拟声卡 (可重复): Linux 上为套接字路径, Windows 上为 "
    "\\\\.\\pipe\\NAME 命名管道; 环境变量 TALVOX_VIRTUAL_CARDS 可再给出一个列表 "
    "(Linux 以 ':' 分隔, Windows 以 ';' 分隔)";
// The job's line before the boot-ROM stage.
constexpr const char* kSwitchLine = "切换MCU的USB状态";

struct DeviceOptions {
  std::vector<std::string> cards;  // --card socket paths
  bool sim = false;
  std::string simMode;             // rom, flashloader, running; empty: by build
  std::string simFlash;            // --sim-flash FILE
  bool simEmulate = false;         // --sim-emulate
};

// The layers a command looks at: the host's own interfaces, socket cards, and
// the in-process virtual card. Keeps them alive together.
struct Devices {
  std::unique_ptr<DeviceLayer> platform;
  std::unique_ptr<DeviceLayer> sockets;
  std::unique_ptr<VirtualCardLayer> sim;
  CompositeDeviceLayer all;
};

// Builds the device layers; false with *error for bad options.
bool OpenDevices(const DeviceOptions& options, Devices* devices, std::string* error) {
  devices->platform = CreatePlatformDeviceLayer();
  devices->all.Add(devices->platform.get());
  devices->sockets = CreateServedCardLayerFromEnvironment(options.cards);
  if (!options.cards.empty() && !devices->sockets) {
    *error = "此系统不支持虚拟声卡 (--card)";
    return false;
  }
  if (devices->sockets) devices->all.Add(devices->sockets.get());
  if (!options.sim) return true;

  VirtualCardConfig config;
  config.name = "sim";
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

void AddDeviceOptions(CLI::App* command, DeviceOptions* options) {
  command->add_option("--card", options->cards, kCardOptionHelp);
  command->add_flag("--sim", options->sim, "加入一块本进程内的虚拟声卡");
}

const char* ModeName(DeviceMode mode) {
  switch (mode) {
    case ModeBootRom: return "rom";
    case ModeFlashloader: return "flashloader";
    default: return "none";
  }
}

// User and system CPU time this process has spent, in seconds.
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

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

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

// ---- list -------------------------------------------------------------------

void RunList(const DeviceOptions& options, bool asJson, int* exitCode) {
  Devices devices;
  std::string error;
  if (!OpenDevices(options, &devices, &error)) {
    if (asJson) std::cout << json{{"error", error}}.dump() << "\n";
    else std::cerr << "错误: " << error << "\n";
    *exitCode = 2;
    return;
  }
  std::vector<InterfaceReport> interfaces = SurveyInterfaces(devices.all);
  std::vector<UsbDeviceEntry> usb;
  devices.all.EnumerateUsbDevices(&usb);
  const std::vector<InaccessibleDevice> denied = devices.all.InaccessibleDevices();
  auto noPermission = [&denied](const InterfaceReport& r) {
    return !r.opened && std::any_of(denied.begin(), denied.end(), [&r](const InaccessibleDevice& d) {
             return d.path == r.path;
           });
  };

  if (asJson) {
    json hid = json::array();
    for (const InterfaceReport& r : interfaces) {
      json item{{"path", r.path}, {"opened", r.opened}, {"card", r.isCard}};
      if (noPermission(r)) item["no_permission"] = true;
      if (r.haveAttributes) {
        item["vendor_id"] = r.attributes.vendorId;
        item["product_id"] = r.attributes.productId;
        item["release"] = r.attributes.versionNumber;
      }
      if (r.haveCaps) {
        item["input_report_length"] = r.caps.inputReportByteLength;
        item["output_report_length"] = r.caps.outputReportByteLength;
      }
      item["manufacturer"] = r.manufacturer;
      item["product"] = r.product;
      item["mode"] = r.isCard ? json(ModeName(r.mode)) : json(nullptr);
      if (r.isCard) item["mode_register"] = r.registerRead ? json(r.registerValue) : json(nullptr);
      if (r.pathTooLong) item["path_too_long"] = true;
      hid.push_back(item);
    }
    json running = json::array();
    for (const UsbDeviceEntry& d : usb) {
      running.push_back({{"path", d.path}, {"vendor_id", d.vendorId}, {"product_id", d.productId},
                         {"release", d.bcdDevice}, {"product_string_index", d.iProduct}});
    }
    std::cout << json{{"backend", PlatformDeviceLayerName()}, {"hid", hid}, {"usb", running}}.dump()
              << "\n";
    PrintCardAccessProblems(devices.all);
    *exitCode = 0;
    return;
  }

  std::cout << "HID 接口 (" << interfaces.size() << "):\n";
  for (const InterfaceReport& r : interfaces) {
    std::cout << "  " << r.path << "\n";
    if (!r.opened) {
      std::cout << (noPermission(r) ? "    没有访问权限 (no permission)\n" : "    无法打开\n");
      continue;
    }
    if (r.haveAttributes) {
      std::cout << "    VID " << Hex4(r.attributes.vendorId) << "  PID "
                << Hex4(r.attributes.productId) << "  版本 " << Hex4(r.attributes.versionNumber);
      if (r.haveCaps) {
        std::cout << "  报告 " << r.caps.inputReportByteLength << "/"
                  << r.caps.outputReportByteLength;
      }
      std::cout << "\n";
    }
    if (!r.manufacturer.empty() || !r.product.empty()) {
      std::cout << "    \"" << r.manufacturer << "\" \"" << r.product << "\"\n";
    }
    if (r.isCard) {
      std::cout << "    TALVOX 声卡: "
                << (r.mode == ModeFlashloader ? "Flashloader 模式" : "BootROM 模式");
      if (r.pathTooLong) std::cout << " (路径过长, 无法升级)";
      std::cout << "\n";
    } else {
      std::cout << "    不是 TALVOX 声卡\n";
    }
  }
  std::cout << "运行中的 USB 设备 (" << usb.size() << "):\n";
  for (const UsbDeviceEntry& d : usb) {
    std::cout << "  " << d.path << "  VID " << Hex4(d.vendorId) << "  PID " << Hex4(d.productId)
              << "  版本 " << Hex4(d.bcdDevice) << "\n";
  }
  PrintCardAccessProblems(devices.all);
  *exitCode = 0;
}

// ---- detect -----------------------------------------------------------------

// The dialog's two messages for "检测".
constexpr const char* kDetectNone = "没有扫描到本工具可以支持的TALVOX设备!";
constexpr const char* kDetectSwitched = "扫描到%d个TALVOX设备，并发出切换指令!";

void RunDetect(const DeviceOptions& options, bool asJson, int* exitCode) {
  Devices devices;
  std::string error;
  if (!OpenDevices(options, &devices, &error)) {
    if (asJson) std::cout << json{{"error", error}}.dump() << "\n";
    else std::cerr << "错误: " << error << "\n";
    *exitCode = 2;
    return;
  }
  // The host's USB tree, then the running virtual cards, by the same rules.
  int count = 0;
  std::unique_ptr<UsbHostBus> bus = CreatePlatformUsbBus();
  uint16_t language = bus ? bus->DefaultLanguageId() : 0x0409;
  if (bus) count += DetectAndSwitchCards(*bus);
  count += SwitchLayerCards(devices.all, language);
  // Cards the walk could not open were sent nothing and are not counted.
  if (bus) {
    std::vector<std::string> denied;
    for (const std::string& name : bus->InaccessibleCards()) denied.push_back("USB 设备 " + name);
    PrintAccessProblems(denied, bus->AccessHint());
  }

  if (asJson) {
    std::cout << json{{"count", count}}.dump() << "\n";
  } else if (count == 0) {
    std::cout << kDetectNone << "\n";
  } else {
    std::string text = kDetectSwitched;
    text.replace(text.find("%d"), 2, std::to_string(count));
    std::cout << text << "\n";
  }
  *exitCode = 0;
}

// ---- update -----------------------------------------------------------------

// Prints a job's log lines and progress: a bar on a terminal, plain lines
// otherwise, or one JSON object per event.
class ConsoleReporter : public JobReporter {
 public:
  ConsoleReporter(bool asJson, bool terminal) : json_(asJson), terminal_(terminal) {}

  void AppendLog(const std::string& text) override {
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

  void SetPos(int pos) override {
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

  void Finish() {
    if (barShown_) std::cout << "\n";
    barShown_ = false;
  }

  bool sawBootRom() const { return sawBootRom_; }

  static void Emit(const json& object) { std::cout << object.dump() << "\n" << std::flush; }

 private:
  void DrawBar() {
    constexpr int kWidth = 40;
    int filled = pos_ < 0 ? 0 : (pos_ > 100 ? kWidth : pos_ * kWidth / 100);
    std::cout << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] "
              << pos_ << "%";
  }

  bool json_;
  bool terminal_;
  bool barShown_ = false;
  bool sawBootRom_ = false;
  int pos_ = 0;
};

void RunUpdate(const std::string& packagePath, const DeviceOptions& options, bool asJson,
               int* exitCode) {
  auto fail = [&](const std::string& message, int code) {
    if (asJson) ConsoleReporter::Emit(json{{"error", message}, {"result", nullptr}});
    else std::cerr << "错误: " << message << "\n";
    *exitCode = code;
  };

  // The package is loaded with errors shown, as the dialog does before a job.
  LoadOutcome loaded = LoadPackageFile(packagePath);
  if (!loaded.package) {
    std::string message = FormatPackageMessage(loaded.messageId, FileNameFromPath(packagePath));
    if (!loaded.ioError.empty()) message += " (" + loaded.ioError + ")";
    fail(message, loaded.messageId == kMsgCannotOpen ? 2 : 1);
    return;
  }

  Devices devices;
  std::string error;
  if (!OpenDevices(options, &devices, &error)) {
    fail(error, 2);
    return;
  }

  ConsoleReporter reporter(asJson, !asJson && TALVOX_ISATTY(1));
  CUSBUpdateThread worker(devices.all, reporter);
  worker.SetPackage(loaded.package.get());
  worker.SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  const auto started = std::chrono::steady_clock::now();
  const double cpuAtStart = ProcessCpuSeconds();
  int32_t result = worker.RunUpdateJob();
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double cpuMs = (ProcessCpuSeconds() - cpuAtStart) * 1000;
  reporter.Finish();

  if (devices.sim && !options.simFlash.empty()) {
    VirtualCard& card = *devices.sim->cards().front();
    if (!card.SaveFlashImage(options.simFlash, &error)) {
      fail("无法保存模拟Flash: " + error, 2);
      return;
    }
  }

  const char* text = result == 0 ? kUpdateSucceeded : kUpdateFailed;
  if (asJson) {
    // The job's own wall and CPU time, for logs of a factory line and for the
    // transport benchmarks.
    ConsoleReporter::Emit(json{{"result", result},
                               {"message", text},
                               {"elapsed_ms", std::round(elapsedMs * 10) / 10},
                               {"cpu_ms", std::round(cpuMs * 10) / 10}});
    if (result != 0) PrintCardAccessProblems(devices.all);  // stderr, beside the JSON
  } else {
    std::cout << text;
    if (result == kResultNoCard) std::cout << " 没有找到设备 (结果 -10)";
    else if (result != 0) std::cout << " (结果 " << result << ")";
    std::cout << "\n";
    if (result != 0 && !InaccessibleCardInterfaces(devices.all).empty()) {
      PrintCardAccessProblems(devices.all);
    } else if (result == kResultNoCard) {
      std::cerr << "提示: 运行中的声卡不是升级设备, 需先切换到BootROM模式\n";
    } else if (result != 0 && reporter.sawBootRom() && EmbeddedFlashloaderContainer().empty()) {
      std::cerr << "提示: 本程序构建时没有嵌入Flashloader (TALVOX_FLASHLOADER_IMAGE), "
                   "无法从BootROM模式升级\n";
    }
  }
  *exitCode = result == 0 ? 0 : 1;
}

}  // namespace

void AddDeviceCommands(CLI::App& app, int* exitCode) {
  static DeviceOptions listOptions;
  static bool listJson = false;
  CLI::App* list = app.add_subcommand(
      "list", "列出本工具能看到的所有 HID 接口和运行中的 USB 设备, "
              "及其标识; TALVOX 声卡另显示其模式 (BootROM 或 Flashloader)");
  AddDeviceOptions(list, &listOptions);
  list->add_flag("--json", listJson, "输出一个 JSON 对象");
  list->callback([exitCode] { RunList(listOptions, listJson, exitCode); });

  static DeviceOptions detectOptions;
  static bool detectJson = false;
  CLI::App* detect = app.add_subcommand(
      "detect", "检测: 在整个 USB 树中寻找运行固件的 TALVOX 声卡 (及运行中的虚拟声卡), "
                "向每一块发出切换到 BootROM 模式的指令并报告数量; 退出码总是 0");
  detect->add_option("--card", detectOptions.cards, kCardOptionHelp);
  detect->add_flag("--json", detectJson, "输出 {\"count\": N}");
  detect->callback([exitCode] { RunDetect(detectOptions, detectJson, exitCode); });

  static DeviceOptions updateOptions;
  static std::string packagePath;
  static bool updateJson = false;
  CLI::App* update = app.add_subcommand(
      "update", "用固件包升级声卡: 检测模式, 下载 Flashloader, 逐扇区写入并校验, "
                "烧写启动熔丝, 重启。成功退出码 0, 失败 1, 用法或文件错误 2");
  update->add_option("PACKAGE", packagePath, "固件包 (.ekf)")->required();
  AddDeviceOptions(update, &updateOptions);
  update->add_option("--sim-mode", updateOptions.simMode,
                     "--sim 声卡的初始模式: rom、flashloader 或 running "
                     "(默认: 本程序带 Flashloader 时为 rom, 否则为 flashloader)");
  update->add_option("--sim-flash", updateOptions.simFlash,
                     "把 --sim 声卡的整个 Flash 保存在 FILE 中 (升级前读入, 升级后写出)");
  update->add_flag("--sim-emulate", updateOptions.simEmulate,
                   "--sim 声卡在仿真的 Cortex-M7 上运行本程序下载的 Flashloader (而不是内置模型)");
  update->add_flag("--json", updateJson,
                   "每个事件 (日志行、进度) 输出一个 JSON 对象, 最后一个带 \"result\"");
  update->callback([exitCode] {
    if ((!updateOptions.simMode.empty() || !updateOptions.simFlash.empty() ||
         updateOptions.simEmulate) &&
        !updateOptions.sim) {
      std::cerr << "错误: --sim-mode、--sim-flash 和 --sim-emulate 需要 --sim\n";
      *exitCode = 2;
      return;
    }
    RunUpdate(packagePath, updateOptions, updateJson, exitCode);
  });
}

}  // namespace talvox::cli
