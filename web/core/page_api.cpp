// The page's one entry into the core: the package, the jobs (update, verify,
// backup) and the texts of their results, called from the page's script
// (web/app.js) with ccall. Every rule of the job is the core's own; this
// file only carries what the page chose into it and the job's log lines and
// progress out of it (Module.onTalvoxLog, Module.onTalvoxProgress).
//
// Files live in the page's memory file system: the package and its .sig as
// the user chose them, under /package, the built-in trusted keys under
// /trusted-keys (signing::PlatformTrustedKeyFolders), a backup in /backup.bin.
#include <emscripten.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "device/usb_walk.h"
#include "device/web/webhid_layer.h"
#include "engine/result_log.h"
#include "engine/update_thread.h"
#include "package/package.h"
#include "package/signing/signature.h"
#include "res/texts.h"

namespace talvox {
namespace {

EM_JS(void, page_log, (const char* text), { Module.onTalvoxLog(UTF8ToString(text)); });
EM_JS(void, page_progress, (int pos), { Module.onTalvoxProgress(pos); });

class PageReporter : public JobReporter {
 public:
  void AppendLog(const std::string& text) override {
    findings.Observe(text);
    page_log(text.c_str());
  }
  void SetPos(int pos) override { page_progress(pos); }
  void SignatureChecked(const signing::SignatureVerdict& verdict) override {
    for (const std::string& line : signing::SignatureLogLines(verdict)) AppendLog(line);
  }
  JobFindings findings;
};

struct Page {
  std::unique_ptr<DeviceLayer> layer = CreateWebHidDeviceLayer();
  std::unique_ptr<FirmwarePackage> package;
  PageReporter reporter;
  int32_t lastResult = 0;
  signing::SignatureVerdict lastVerdict;
  std::string answer;  // the last text handed to the page
};

Page& ThePage() {
  static Page page;
  return page;
}

const char* Hand(std::string text) {
  ThePage().answer = std::move(text);
  return ThePage().answer.c_str();
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::unique_ptr<CUSBUpdateThread> NewWorker() {
  Page& page = ThePage();
  page.reporter.findings = JobFindings();
  auto worker = std::make_unique<CUSBUpdateThread>(*page.layer, page.reporter, WebClock());
  worker->SetPackage(page.package.get());
  worker->SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  // 32 answers and the security report per command: half of what hidraw
  // holds, since the browser reads the card's reports on its own schedule.
  worker->SetFlashReadLimit(2048);
  return worker;
}

int32_t Finish(CUSBUpdateThread& worker, int32_t result) {
  ThePage().lastResult = result;
  ThePage().lastVerdict = worker.signatureVerdict();
  return result;
}

}  // namespace
}  // namespace talvox

using namespace talvox;

extern "C" {

// Loads the package the page wrote to `path` (its .sig beside it, when the
// user gave one). "" when accepted, else the loader's message.
EMSCRIPTEN_KEEPALIVE const char* talvox_load_package(const char* path) {
  Page& page = ThePage();
  page.package.reset();
  LoadOutcome loaded = LoadPackageFile(path);
  if (!loaded.package) {
    const std::string name = FileNameFromPath(path);
    return Hand(FormatPackageMessage(loaded.messageId, name.substr(name.rfind('/') + 1)));
  }
  page.package = std::move(loaded.package);
  return Hand("");
}

// The mode of the card the page can reach now (DeviceMode), for the buttons.
EMSCRIPTEN_KEEPALIVE int talvox_probe() {
  std::string path;
  return ProbeDeviceMode(*ThePage().layer, &path);
}

// "检测": the mode switch to every granted running card (SwitchLayerCards);
// how many were sent it.
EMSCRIPTEN_KEEPALIVE int talvox_detect(int language) {
  return SwitchLayerCards(*ThePage().layer, static_cast<uint16_t>(language));
}

EMSCRIPTEN_KEEPALIVE int talvox_update() {
  auto worker = NewWorker();
  return Finish(*worker, worker->RunUpdateJob());
}

// Verify: 1 when the flash holds the package's image, 0 when it differs
// (first difference in *difference), else the job's negative result.
EMSCRIPTEN_KEEPALIVE int talvox_verify(int restart, double* difference) {
  auto worker = NewWorker();
  VerifyOutcome outcome;
  const int32_t result = Finish(*worker, worker->RunVerifyJob(restart != 0, &outcome));
  *difference = static_cast<double>(outcome.firstDifference);
  return result != 0 ? result : (outcome.match ? 1 : 0);
}

// Backup into /backup.bin; its size, or the job's non-zero result.
EMSCRIPTEN_KEEPALIVE double talvox_backup(int whole, int restart) {
  auto worker = NewWorker();
  std::vector<uint8_t> flash;
  const int32_t result = Finish(*worker, worker->RunBackupJob(whole != 0, restart != 0, &flash));
  if (result != 0) return result;
  std::ofstream out("/backup.bin", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return out ? static_cast<double>(flash.size()) : -1;
}

// The last job's result as the page shows it, JSON:
// {"result", "passed", "text" (the reason), "next" (what to do), "class"}.
EMSCRIPTEN_KEEPALIVE const char* talvox_result() {
  Page& page = ThePage();
  const int32_t result = page.lastResult;
  // The reason and the next step from the one table every front end shows.
  const ResultExplanation explanation = ExplainResult(result, page.reporter.findings);
  const std::string text = result == kResultSignatureRefused
                               ? signing::SignatureRefusalText(page.lastVerdict.check)
                               : explanation.reason;
  return Hand("{\"result\":" + std::to_string(result) + ",\"passed\":" +
              (result == 0 ? "true" : "false") + ",\"text\":" + Quoted(text) +
              ",\"next\":" + Quoted(result == 0 ? "" : explanation.advice) + ",\"class\":" +
              Quoted(FailureClassName(explanation.failureClass)) + "}");
}

// The dialog's own texts that the page shows too, JSON, from the one place
// the dialog takes them from.
EMSCRIPTEN_KEEPALIVE const char* talvox_texts() {
  const std::pair<const char*, const char*> texts[] = {
      {"title", TALVOX_TEXT_APP_TITLE},
      {"choose", TALVOX_TEXT_CHOOSE_FIRMWARE},
      {"succeeded", TALVOX_TEXT_UPDATE_SUCCEEDED},
      {"failed", TALVOX_TEXT_UPDATE_FAILED},
      {"noPackage", TALVOX_TEXT_NO_PACKAGE},
      {"detectNone", TALVOX_TEXT_DETECT_NONE},
      {"detectSwitched", TALVOX_TEXT_DETECT_SWITCHED},
      {"closeDuringJob", TALVOX_TEXT_CLOSE_DURING_JOB},
      {"backupDone", kBackupDone},
      {"backupFailed", kBackupFailed},
      {"verifyEqual", kVerifyEqual},
      {"verifyDifferent", kVerifyDifferent},
      {"verifyFailed", kVerifyFailed},
  };
  std::string json = "{";
  for (const auto& [name, text] : texts) {
    if (json.size() > 1) json += ",";
    json += Quoted(name) + ":" + Quoted(text);
  }
  return Hand(json + "}");
}

// The USB ids the page asks the browser for, JSON: "hid", the boot ROM's
// and the flashloader's HID device (WebHID's chooser); "usb", the running
// cards (WebUSB's chooser, for "检测").
EMSCRIPTEN_KEEPALIVE const char* talvox_filters() {
  std::string hid, usb;
  for (uint16_t product : {kCardProductIdA, kCardProductIdB}) {
    if (!hid.empty()) hid += ",";
    hid += "{\"vendorId\":" + std::to_string(kCardVendorId) + ",\"productId\":" +
           std::to_string(product) + "}";
  }
  for (const KnownCardIdentity& card : kKnownCards) {
    if (!usb.empty()) usb += ",";
    usb += "{\"vendorId\":" + std::to_string(card.vendorId) + ",\"productId\":" +
           std::to_string(card.productId) + "}";
  }
  return Hand("{\"hid\":[" + hid + "],\"usb\":[" + usb + "]}");
}

// How many trusted keys the site carries (signing::LoadTrustStore over the
// built-in folder), so that the page can say whether packages must be signed.
EMSCRIPTEN_KEEPALIVE int talvox_trusted_keys() {
  return static_cast<int>(signing::LoadTrustStore(signing::TrustedKeyFolders()).keys.size());
}

}  // extern "C"
