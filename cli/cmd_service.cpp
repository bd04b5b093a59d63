// `talvox backup`, `talvox verify` and `talvox restore`: the service tools for
// a card's flash. Each brings the card into flashloader mode exactly as an
// update does and runs one engine job; they share the device options, the
// progress bar and the JSON events with `update`.
//
// Exit codes: 0 success (verify: the flash equals the package's image); 1 the
// job failed, or verify found a difference; 2 usage or file errors.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/devices.h"
#include "cli/input_file.h"
#include "cli/messages.h"
#include "cli/signing.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/crc32.h"
#include "base/file_io.h"
#include "package/package.h"
#include "base/utf8_path.h"
#include "base/text.h"

namespace talvox::cli {
namespace {

using Json = nlohmann::json;

// The CRC-32 that zip and the usual `crc32` tools print (the package check's
// register without its final inversion is a different number).
uint32_t StandardCrc32(const std::vector<uint8_t>& bytes) {
  return Crc32Update(bytes.data(), bytes.size(), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

// One service command's run: the device layers, the engine and the printer.
class ServiceRun {
 public:
  explicit ServiceRun(const ServiceOptions& options)
      : options_(options),
        reporter_(options.json, !options.json && StdoutIsTerminal()) {}

  // Sets up the devices and the engine; false (exit code in *code) on a usage
  // or file error, reported.
  bool Open(int* code) {
    std::string problem = SimOptionsProblem(options_.devices);
    if (problem.empty() && !OpenJobDevices(options_.devices, &devices_, &problem)) {
      if (problem.empty()) problem = "无法打开设备";
    }
    if (!problem.empty()) {
      *code = Fail(problem, kExitUsage);
      return false;
    }
    selection_ = CheckCardSelection(options_.devices, devices_);
    if (selection_.outcome == CardSelection::Ambiguous) {
      *code = Fail(selection_.message, kExitAmbiguousCard);
      return false;
    }
    worker_ = std::make_unique<CUSBUpdateThread>(JobLayer(options_.devices, devices_), reporter_);
    worker_->SetFlashloaderContainer(EmbeddedFlashloaderContainer());
    return true;
  }

  CUSBUpdateThread& worker() { return *worker_; }
  // The job, run to its end whatever interrupts come (RunToItsEnd).
  int32_t Run(const char* what, const std::function<int32_t()>& job) {
    return RunToItsEnd(what, reporter_, job);
  }
  // A card named by the options is not there: the job must not run (its
  // result is -10) and no other card is touched.
  bool CardMissing() const { return selection_.outcome == CardSelection::Missing; }
  // The last JSON object of a job, naming the missing cards when there are.
  Json Last(Json object) const {
    if (CardMissing()) object["missing"] = selection_.missing;
    return object;
  }

  // After the job: the bar's line ends and the --sim card's flash is kept.
  bool Close(int* code) {
    reporter_.Finish();
    std::string error;
    if (!SaveSimFlash(options_.devices, devices_, &error)) {
      *code = Fail(error, kExitUsage);
      return false;
    }
    return true;
  }

  // A usage or file error, before or after the job.
  int Fail(const std::string& message, int code) {
    if (options_.json) {
      ConsoleReporter::Emit(JobErrorJson(message, code));
    } else {
      std::cerr << "错误: " << message << "\n";
    }
    return code;
  }

  // Beside the JSON of a failed job, on stderr: card interfaces that could
  // not be opened for lack of permission.
  void PrintAccessProblems() {
    if (CardMissing()) std::cerr << "错误: " << selection_.message << "\n";
    else PrintCardAccessProblems(devices_.all);
  }

  // The closing line of a job that failed, with the hints `update` gives.
  void PrintFailure(const char* text, int32_t result) {
    std::cout << text;
    if (result == kResultNoCard) std::cout << " 没有找到设备 (结果 -10)";
    else std::cout << " (结果 " << result << ")";
    std::cout << "\n";
    if (CardMissing()) {
      std::cerr << "错误: " << selection_.message << "\n";
    } else if (!InaccessibleCardInterfaces(devices_.all).empty()) {
      PrintCardAccessProblems(devices_.all);
    } else if (result == kResultNoCard) {
      std::cerr << "提示: 运行中的声卡不是升级设备, 需先切换到BootROM模式 (talvox detect)\n";
    } else if (reporter_.sawBootRom() && EmbeddedFlashloaderContainer().empty()) {
      std::cerr << "提示: 本程序构建时没有嵌入Flashloader (TALVOX_FLASHLOADER_IMAGE), "
                   "无法从BootROM模式进入Flashloader模式\n";
    }
  }

 private:
  const ServiceOptions& options_;
  ConsoleReporter reporter_;
  Devices devices_;
  CardSelectionText selection_;
  std::unique_ptr<CUSBUpdateThread> worker_;
};

// Refuses an output path that cannot take a file before the card is read for
// a long time; the final write through a temporary file still decides.
std::string OutputPathProblem(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = PathFromUtf8(path);
  if (fs::is_directory(target, ec)) return "输出路径是一个目录: " + path;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) return "输出文件所在的目录不存在: " + path;
  return "";
}

}  // namespace

// ---- backup -----------------------------------------------------------------


int RunBackup(const ServiceOptions& o) {
  ServiceRun run(o);
  int code = kExitOk;
  const std::string problem = OutputPathProblem(o.file);
  if (!problem.empty()) return run.Fail(problem, kExitUsage);
  if (!run.Open(&code)) return code;

  std::vector<uint8_t> flash;
  const int32_t result =
      run.CardMissing() ? kResultNoCard : run.Run("备份", [&] {
        return run.worker().RunBackupJob(o.all, !o.noRestart, &flash);
      });
  if (!run.Close(&code)) return code;
  if (result != 0) {
    // Nothing was written: a backup that stopped halfway leaves no file.
    if (o.json) {
      ConsoleReporter::Emit(run.Last(Json{{"result", result}, {"message", kBackupFailed},
                                          {"bytes", nullptr}, {"crc32", nullptr}}));
      run.PrintAccessProblems();
    } else {
      run.PrintFailure(kBackupFailed, result);
      std::cerr << "未写出 " << o.file << "\n";
    }
    return kExitFailed;
  }
  std::string error;
  if (!WriteFileAtomically(o.file, flash.data(), flash.size(),
                           FileAccess::AsUmaskAllows, &error)) {
    return run.Fail(error, kExitUsage);
  }
  const uint32_t crc = StandardCrc32(flash);
  if (o.json) {
    ConsoleReporter::Emit(Json{{"result", 0}, {"message", kBackupDone}, {"output", o.file},
                               {"bytes", flash.size()}, {"crc32", Hex(crc, 8)}});
  } else {
    std::cout << kBackupDone << " " << flash.size() << " 字节写入 " << o.file << " (CRC-32 "
              << Hex(crc, 8) << ")\n";
  }
  return kExitOk;
}

// ---- verify -----------------------------------------------------------------


int RunFlashVerify(const ServiceOptions& o) {
  ServiceRun run(o);
  int code = kExitOk;
  // The package is loaded with errors shown, as before an update.
  LoadOutcome loaded = LoadPackageFile(o.file);
  if (!loaded.package) {
    if (!o.json) return run.Fail(PackageLoadError(loaded, o.file, false), PackageLoadExitCode(loaded.messageId));
    ConsoleReporter::Emit(PackageJobErrorJson(loaded, o.file));
    return PackageLoadExitCode(loaded.messageId);
  }
  if (!run.Open(&code)) return code;
  run.worker().SetPackage(loaded.package.get());
  run.worker().SetAllowUnsigned(o.allowUnsigned);

  VerifyOutcome outcome;
  const int32_t result =
      run.CardMissing() ? kResultNoCard : run.Run("校验", [&] {
        return run.worker().RunVerifyJob(!o.noRestart, &outcome);
      });
  if (!run.Close(&code)) return code;
  if (result == kResultSignatureRefused) {
    const std::string refusal = signing::SignatureRefusalText(run.worker().signatureVerdict().check);
    if (o.json) {
      ConsoleReporter::Emit(Json{{"result", result}, {"message", refusal}, {"match", nullptr},
                                 {"first_difference", nullptr},
                                 {"signature", SignatureJson(run.worker().signatureVerdict())}});
    } else {
      std::cout << refusal << "\n";
    }
    return kExitFailed;
  }
  if (result != 0) {
    if (o.json) {
      ConsoleReporter::Emit(run.Last(Json{{"result", result}, {"message", kVerifyFailed},
                                          {"match", nullptr}, {"first_difference", nullptr}}));
      run.PrintAccessProblems();
    } else {
      run.PrintFailure(kVerifyFailed, result);
    }
    return kExitFailed;
  }
  const char* text = outcome.match ? kVerifyEqual : kVerifyDifferent;
  if (o.json) {
    ConsoleReporter::Emit(Json{{"result", 0},
                               {"message", text},
                               {"match", outcome.match},
                               {"sectors", outcome.sectors},
                               {"first_difference", outcome.match ? Json(nullptr)
                                                                  : Json(outcome.firstDifference)}});
  } else {
    std::cout << text;
    if (!outcome.match) {
      std::cout << " 第一个不同的地址 " << Hex(static_cast<uint32_t>(outcome.firstDifference), 8);
    }
    std::cout << "\n";
  }
  return outcome.match ? kExitOk : kExitFailed;
}

// ---- restore ----------------------------------------------------------------


int RunRestore(const ServiceOptions& o) {
  ServiceRun run(o);
  int code = kExitOk;
  std::vector<uint8_t> image;
  std::string error;
  if (!ReadInputFile(o.file, &image, &error)) return run.Fail(error, kExitUsage);
  if (image.empty()) return run.Fail("映像文件是空的: " + o.file, kExitUsage);
  if (image.size() % kSectorSize != 0) {
    return run.Fail("映像大小 " + std::to_string(image.size()) + " 字节不是整数个扇区 (每扇区 " +
                        std::to_string(kSectorSize) + " 字节), 请用 0xFF 把最后一个扇区补齐: " + o.file,
                    kExitUsage);
  }
  // An image whose first two sectors hold no boot header (FlexSPI
  // configuration block at 0, IVT at 0x1000) leaves a card that cannot start
  // from flash: the wrong file, or a backup cut off. Written only on request.
  if (!o.force && (image.size() < 2 * kSectorSize ||
                   BootImageSizeFromHeader(image.data(), static_cast<uint32_t>(image.size())) == 0)) {
    return run.Fail("映像的开头没有有效的启动头 (0 处的FlexSPI配置块和 0x1000 处的IVT), "
                    "写入后声卡无法从Flash启动; 确实要写入请加 --force: " + o.file,
                    kExitFailed);
  }
  if (!run.Open(&code)) return code;

  const int32_t result =
      run.CardMissing() ? kResultNoCard : run.Run("恢复", [&] {
        return run.worker().RunRestoreJob(image, !o.noRestart);
      });
  if (!run.Close(&code)) return code;
  if (result != 0) {
    if (o.json) {
      ConsoleReporter::Emit(run.Last(Json{{"result", result}, {"message", kRestoreFailed}}));
      run.PrintAccessProblems();
    } else {
      run.PrintFailure(kRestoreFailed, result);
      if (result == kImageTooLarge) std::cerr << "映像大于声卡的Flash, 声卡未被改动\n";
    }
    return kExitFailed;
  }
  if (o.json) {
    ConsoleReporter::Emit(Json{{"result", 0}, {"message", kRestoreDone}, {"bytes", image.size()}});
  } else {
    std::cout << kRestoreDone << " " << image.size() << " 字节\n";
  }
  return kExitOk;
}

}  // namespace talvox::cli
