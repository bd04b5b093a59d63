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
#include "base/text.h"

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

// Opens the device layers for `list` and `detect`; on bad options says why
// (as JSON when asked) and sets exit code 2.
bool OpenDevicesOrSay(const DeviceOptions& options, bool asJson, Devices* devices, int* exitCode) {
  std::string error;
  if (OpenDevices(options, devices, &error)) return true;
  if (asJson) std::cout << JsonText(ErrorJson(error, kExitUsage)) << "\n";
  else std::cerr << "错误: " << error << "\n";
  *exitCode = kExitUsage;
  return false;
}

// ---- list -------------------------------------------------------------------

void ListDevices(const DeviceOptions& options, bool asJson, int* exitCode) {
  Devices devices;
  if (!OpenDevicesOrSay(options, asJson, &devices, exitCode)) return;
  std::vector<InterfaceReport> interfaces = SurveyInterfaces(JobLayer(options, devices));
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
    *exitCode = kExitOk;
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
      std::cout << "    VID " << HexDigits(r.attributes.vendorId, 4) << "  PID "
                << HexDigits(r.attributes.productId, 4) << "  版本 " << HexDigits(r.attributes.versionNumber, 4);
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
    std::cout << "  VID " << HexDigits(d.vendorId, 4) << "  PID " << HexDigits(d.productId, 4)
              << "  版本 " << HexDigits(d.bcdDevice, 4) << "\n";
  }
  PrintCardAccessProblems(devices.all);
  *exitCode = kExitOk;
}

// ---- detect -----------------------------------------------------------------

// The dialog's two messages for "检测".
constexpr const char* kDetectNone = "没有扫描到本工具可以支持的TALVOX设备!";
constexpr const char* kDetectSwitched = "扫描到%d个TALVOX设备，并发出切换指令!";

void DetectCards(const DeviceOptions& options, bool asJson, int* exitCode) {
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
  *exitCode = kExitOk;
}

// ---- update -----------------------------------------------------------------

// What a successful update did to the flash. Every sector of the image is
// erased, programmed and read back (the job fails otherwise); the rest of the
// flash is left as it was. The image is the one the job wrote, built again
// for the flash the job identified.
struct UpdateSummary {
  uint32_t sectors = 0;    // erased, written and verified
  uint32_t blank = 0;      // of these, all 0xFF: erased only, nothing to program
  uint32_t untouched = 0;  // the flash's other sectors
  uint64_t bytes = 0;
  double seconds = 0;
};

UpdateSummary SummarizeUpdate(const FirmwarePackage& package, const JobFindings& findings,
                              double elapsedMs) {
  UpdateSummary summary;
  summary.seconds = elapsedMs / 1000;
  const uint32_t capacity = findings.flashId < 0 ? 0 : CapacityFromFlashId(static_cast<uint16_t>(findings.flashId));
  FlashImage image;
  if (capacity == 0 || BuildFlashImage(&package, capacity, &image) != 0) return summary;
  summary.sectors = image.sectorCount;
  summary.bytes = uint64_t{image.sectorCount} * kSectorSize;
  summary.untouched = capacity / kSectorSize - image.sectorCount;
  for (uint32_t sector = 0; sector < image.sectorCount; ++sector) {
    const uint8_t* at = image.buffer.data() + uint64_t{sector} * kSectorSize;
    if (std::all_of(at, at + kSectorSize, [](uint8_t b) { return b == 0xFF; })) ++summary.blank;
  }
  return summary;
}

double KibPerSecond(const UpdateSummary& s) {
  return s.seconds > 0 ? std::round(s.bytes / 1024.0 / s.seconds * 10) / 10 : 0;
}

std::string SummaryText(const UpdateSummary& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "写入 %u 个扇区 (%llu 字节, 其中 %u 个空白扇区只擦除), 校验 %u 个扇区, "
                "其余 %u 个扇区未改动; 用时 %.1f 秒, %.1f KiB/s",
                s.sectors, static_cast<unsigned long long>(s.bytes), s.blank, s.sectors, s.untouched,
                s.seconds, KibPerSecond(s));
  return text;
}

json SummaryJson(const UpdateSummary& s) {
  return json{{"sectors_written", s.sectors}, {"sectors_blank", s.blank},
              {"sectors_verified", s.sectors}, {"sectors_untouched", s.untouched},
              {"bytes", s.bytes}, {"seconds", std::round(s.seconds * 1000) / 1000},
              {"kib_per_s", KibPerSecond(s)}};
}

void RunUpdate(const std::string& packagePath, const DeviceOptions& options, bool allowUnsigned,
               bool asJson, int* exitCode) {
  auto fail = [&](const std::string& message, int code) {
    if (asJson) ConsoleReporter::Emit(JobErrorJson(message, code));
    else std::cerr << "错误: " << message << "\n";
    *exitCode = code;
  };

  // The package is loaded with errors shown, as the dialog does before a job.
  LoadOutcome loaded = LoadPackageFile(packagePath);
  if (!loaded.package) {
    if (asJson) ConsoleReporter::Emit(PackageJobErrorJson(loaded, packagePath));
    else fail(PackageLoadError(loaded, packagePath, false), PackageLoadExitCode(loaded.messageId));
    *exitCode = PackageLoadExitCode(loaded.messageId);
    return;
  }

  Devices devices;
  std::string error;
  if (!OpenJobDevices(options, &devices, &error)) {
    fail(error, kExitUsage);
    return;
  }
  const CardSelectionText selection = CheckCardSelection(options, devices);
  if (selection.outcome == CardSelection::Ambiguous) {
    if (asJson) {
      json doc = JobErrorJson(selection.message, kExitAmbiguousCard);
      doc["cards"] = CardsJson(selection.cards);
      ConsoleReporter::Emit(doc);
    } else {
      std::cerr << "错误: " << selection.message << "\n";
    }
    *exitCode = kExitAmbiguousCard;
    return;
  }
  const bool missing = selection.outcome == CardSelection::Missing;

  ConsoleReporter reporter(asJson, !asJson && StdoutIsTerminal());
  CUSBUpdateThread worker(JobLayer(options, devices), reporter);
  worker.SetPackage(loaded.package.get());
  worker.SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  worker.SetAllowUnsigned(allowUnsigned);
  const auto started = std::chrono::steady_clock::now();
  const double cpuAtStart = ProcessCpuSeconds();
  const double deviceAtStart = SimDeviceSeconds(devices);
  // A card that was named and is not there: no card, and no other is touched.
  int32_t result =
      missing ? kResultNoCard
              : RunToItsEnd("升级", reporter, [&worker] { return worker.RunUpdateJob(); });
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double cpuMs = (ProcessCpuSeconds() - cpuAtStart) * 1000;
  const double deviceMs = (SimDeviceSeconds(devices) - deviceAtStart) * 1000;
  reporter.Finish();
  const UpdateSummary summary =
      result == 0 ? SummarizeUpdate(*loaded.package, worker.findings(), elapsedMs) : UpdateSummary{};

  if (!SaveSimFlash(options, devices, &error)) {
    fail(error, kExitUsage);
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
    if (result == 0) last["summary"] = SummaryJson(summary);
    ConsoleReporter::Emit(last);
    // stderr, beside the JSON
    if (missing) std::cerr << "错误: " << selection.message << "\n";
    else if (result != 0) PrintCardAccessProblems(devices.all);
  } else {
    std::cout << text << "\n"
              << ResultLine(result, explanation.reason, explanation.advice) << "\n";
    if (result == 0) std::cout << SummaryText(summary) << "\n";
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
  *exitCode = result == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunList(const ListOptions& options) {
  int exitCode = kExitOk;
  ListDevices(options.devices, options.json, &exitCode);
  return exitCode;
}

int RunDetect(const ListOptions& options) {
  int exitCode = kExitOk;
  DetectCards(options.devices, options.json, &exitCode);
  return exitCode;
}

int RunUpdateCommand(const UpdateOptions& o) {
  int exitCode = kExitOk;
  const std::string problem = SimOptionsProblem(o.devices);
  if (!problem.empty()) {
    if (o.json) ConsoleReporter::Emit(JobErrorJson(problem, kExitUsage));
    else std::cerr << "错误: " << problem << "\n";
    return kExitUsage;
  }
  if (FactoryRequested(o.factory)) {
    if (o.devices.verbose) {
      // The reports of many cards at once, interleaved, would tell nothing.
      const std::string text = "-v 只用于单块声卡的任务, 不能与 --all 或 --watch 同用";
      if (o.json) ConsoleReporter::Emit(JobErrorJson(text, kExitUsage));
      else std::cerr << "错误: " << text << "\n";
      return kExitUsage;
    }
    // The line follows its cards by port, and a card's ID is known only
    // while it sits in the boot ROM: --uid chooses one card for one job.
    if (!o.devices.uids.empty()) {
      const std::string text = "--uid 只用于单个任务, 不能与 --all、--watch 同用";
      if (o.json) ConsoleReporter::Emit(JobErrorJson(text, kExitUsage));
      else std::cerr << "错误: " << text << "\n";
      return kExitUsage;
    }
    RunFactory(o.package, o.devices, o.factory, o.allowUnsigned, o.json, &exitCode);
  } else {
    RunUpdate(o.package, o.devices, o.allowUnsigned, o.json, &exitCode);
  }
  return exitCode;
}

}  // namespace talvox::cli
