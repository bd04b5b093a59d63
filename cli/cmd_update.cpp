// `talvox list`, `talvox detect` and `talvox update`: the devices the tool can
// see, the mode switch of running cards, and one update job against the card
// it finds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/devices.h"
#include "cli/factory.h"
#include "cli/messages.h"
#include "cli/signing.h"
#include "device/platform.h"
#include "device/probe.h"
#include "device/usb_walk.h"
#include "device/served/socket_card.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/result_log.h"
#include "engine/update_thread.h"
#include "package/package.h"

namespace talvox::cli {
namespace {

using nlohmann::json;

// Texts of the dialog's result box.
constexpr const char* kUpdateSucceeded = "固件升级成功!";
constexpr const char* kUpdateFailed = "固件升级失败!";

const char* ModeName(DeviceMode mode) {
  switch (mode) {
    case ModeBootRom: return "rom";
    case ModeFlashloader: return "flashloader";
    default: return "none";
  }
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

// Opens the device layers for `list` and `detect`; on bad options says why
// (as JSON when asked) and sets exit code 2.
bool OpenDevicesOrSay(const DeviceOptions& options, bool asJson, Devices* devices, int* exitCode) {
  std::string error;
  if (OpenDevices(options, devices, &error)) return true;
  if (asJson) std::cout << JsonText(json{{"error", error}}) << "\n";
  else std::cerr << "错误: " << error << "\n";
  *exitCode = 2;
  return false;
}

// ---- list -------------------------------------------------------------------

void RunList(const DeviceOptions& options, bool asJson, int* exitCode) {
  Devices devices;
  if (!OpenDevicesOrSay(options, asJson, &devices, exitCode)) return;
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
      item["port"] = r.port.empty() ? json(nullptr) : json(r.port);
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
      if (r.isCard) item["uid"] = r.uid.empty() ? json(nullptr) : json(r.uid);
      if (r.pathTooLong) item["path_too_long"] = true;
      hid.push_back(item);
    }
    json running = json::array();
    for (const UsbDeviceEntry& d : usb) {
      running.push_back({{"path", d.path}, {"port", d.port.empty() ? json(nullptr) : json(d.port)},
                         {"vendor_id", d.vendorId}, {"product_id", d.productId},
                         {"release", d.bcdDevice}, {"product_string_index", d.iProduct}});
    }
    std::cout << JsonText(json{{"backend", PlatformDeviceLayerName()}, {"hid", hid}, {"usb", running}})
              << "\n";
    PrintCardAccessProblems(devices.all);
    *exitCode = 0;
    return;
  }

  std::cout << "HID 接口 (" << interfaces.size() << "):\n";
  for (const InterfaceReport& r : interfaces) {
    std::cout << "  " << TerminalSafe(r.path);
    if (!r.port.empty()) std::cout << "  端口 " << TerminalSafe(r.port);
    std::cout << "\n";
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
      std::cout << "    \"" << TerminalSafe(r.manufacturer) << "\" \"" << TerminalSafe(r.product)
                << "\"\n";
    }
    if (r.isCard) {
      std::cout << "    TALVOX 声卡: "
                << (r.mode == ModeFlashloader ? "Flashloader 模式" : "BootROM 模式");
      // Only the boot ROM tells the chip's ID.
      std::cout << "  UID " << (r.uid.empty() ? "未知" : r.uid);
      if (r.pathTooLong) std::cout << " (路径过长, 无法升级)";
      std::cout << "\n";
    } else {
      std::cout << "    不是 TALVOX 声卡\n";
    }
  }
  std::cout << "运行中的 USB 设备 (" << usb.size() << "):\n";
  for (const UsbDeviceEntry& d : usb) {
    std::cout << "  " << TerminalSafe(d.path);
    if (!d.port.empty()) std::cout << "  端口 " << TerminalSafe(d.port);
    std::cout << "  VID " << Hex4(d.vendorId) << "  PID " << Hex4(d.productId)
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
  if (!OpenDevicesOrSay(options, asJson, &devices, exitCode)) return;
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
    std::cout << JsonText(json{{"count", count}}) << "\n";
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

void RunUpdate(const std::string& packagePath, const DeviceOptions& options, bool allowUnsigned,
               bool asJson, int* exitCode) {
  auto fail = [&](const std::string& message, int code) {
    if (asJson) ConsoleReporter::Emit(json{{"error", message}, {"result", nullptr}});
    else std::cerr << "错误: " << message << "\n";
    *exitCode = code;
  };

  // The package is loaded with errors shown, as the dialog does before a job.
  LoadOutcome loaded = LoadPackageFile(packagePath);
  if (!loaded.package) {
    fail(PackageLoadError(loaded, packagePath, asJson), PackageLoadExitCode(loaded.messageId));
    return;
  }

  Devices devices;
  std::string error;
  if (!OpenJobDevices(options, &devices, &error)) {
    fail(error, 2);
    return;
  }
  const CardSelection selection = CheckCardSelection(options, devices);
  if (selection.outcome == CardSelection::Ambiguous) {
    if (asJson) {
      ConsoleReporter::Emit(json{{"error", selection.message}, {"result", nullptr},
                                 {"cards", CardsJson(selection.cards)}});
    } else {
      std::cerr << "错误: " << selection.message << "\n";
    }
    *exitCode = kExitAmbiguousCard;
    return;
  }
  const bool missing = selection.outcome == CardSelection::Missing;

  ConsoleReporter reporter(asJson, !asJson && StdoutIsTerminal());
  CUSBUpdateThread worker(devices.all, reporter);
  worker.SetPackage(loaded.package.get());
  worker.SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  worker.SetAllowUnsigned(allowUnsigned);
  const auto started = std::chrono::steady_clock::now();
  const double cpuAtStart = ProcessCpuSeconds();
  const double deviceAtStart = SimDeviceSeconds(devices);
  // A card that was named and is not there: no card, and no other is touched.
  int32_t result = missing ? kResultNoCard : worker.RunUpdateJob();
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double cpuMs = (ProcessCpuSeconds() - cpuAtStart) * 1000;
  const double deviceMs = (SimDeviceSeconds(devices) - deviceAtStart) * 1000;
  reporter.Finish();

  if (!SaveSimFlash(options, devices, &error)) {
    fail(error, 2);
    return;
  }

  // A refused package ends with the refusal's own words, as in the dialog.
  const std::string text = result == 0 ? kUpdateSucceeded
                           : result == kResultSignatureRefused
                               ? signing::SignatureRefusalText(worker.signatureVerdict().check)
                               : kUpdateFailed;
  // What happened and what to do next, in the dialog's words.
  const ResultExplanation explanation = ExplainResult(result, worker.findings());
  if (asJson) {
    // The job's own wall and CPU time, for logs of a factory line and for the
    // transport benchmarks.
    json last{{"result", result},
              {"message", text},
              {"reason", explanation.reason},
              {"advice", explanation.advice},
              {"uid", worker.chipUid().empty() ? json(nullptr) : json(worker.chipUid())},
              {"elapsed_ms", std::round(elapsedMs * 10) / 10},
              {"cpu_ms", std::round(cpuMs * 10) / 10}};
    // The time the card itself worked (transfers, erases, programs, its own
    // reads), as the virtual card's timing model counts it; a real card's is
    // only known as elapsed_ms.
    if (devices.sim) last["device_ms"] = std::round(deviceMs * 10) / 10;
    if (missing) last["missing"] = selection.missing;
    if (!missing) last["signature"] = SignatureJson(worker.signatureVerdict());
    ConsoleReporter::Emit(last);
    // stderr, beside the JSON
    if (missing) std::cerr << "错误: " << selection.message << "\n";
    else if (result != 0) PrintCardAccessProblems(devices.all);
  } else {
    std::cout << text << "\n"
              << ResultLine(result, explanation.reason, explanation.advice) << "\n";
    if (missing) {
      std::cerr << "错误: " << selection.message << "\n";
    } else if (result != 0 && !InaccessibleCardInterfaces(devices.all).empty()) {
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
  static FactoryOptions factoryOptions;
  static std::string packagePath;
  static bool updateJson = false;
  static bool allowUnsigned = false;
  CLI::App* update = app.add_subcommand(
      "update", "用固件包升级声卡: 检测模式, 下载 Flashloader, 逐扇区写入并校验, "
                "烧写启动熔丝, 重启。成功退出码 0, 失败 1, 用法或文件错误 2");
  update->add_option("PACKAGE", packagePath, "固件包 (.ekf)")->required();
  AddDeviceOptions(update, &updateOptions);
  AddPortOption(update, &updateOptions);
  AddSimOptions(update, &updateOptions);
  AddFactoryOptions(update, &factoryOptions);
  AddAllowUnsignedOption(update, &allowUnsigned);
  update->add_flag("--json", updateJson,
                   "每个事件 (日志行、进度) 输出一个 JSON 对象, 最后一个带 \"result\"");
  update->callback([exitCode] {
    const std::string problem = SimOptionsProblem(updateOptions);
    if (!problem.empty()) {
      std::cerr << "错误: " << problem << "\n";
      *exitCode = 2;
      return;
    }
    if (FactoryRequested(factoryOptions)) {
      // The line follows its cards by port, and a card's ID is known only
      // while it sits in the boot ROM: --uid chooses one card for one job.
      if (!updateOptions.uids.empty()) {
        std::cerr << "错误: --uid 只用于单个任务, 不能与 --all、--watch 同用\n";
        *exitCode = 2;
        return;
      }
      RunFactory(packagePath, updateOptions, factoryOptions, allowUnsigned, updateJson, exitCode);
      return;
    }
    RunUpdate(packagePath, updateOptions, allowUnsigned, updateJson, exitCode);
  });
}

}  // namespace talvox::cli
