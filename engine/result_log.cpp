#include "engine/result_log.h"

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"

namespace talvox {
namespace {

using nlohmann::json;

struct ClassName {
  FailureClass kind;
  const char* name;
};
constexpr ClassName kClassNames[] = {{FailureClass::None, ""},
                                     {FailureClass::Transient, "transient"},
                                     {FailureClass::Card, "card"},
                                     {FailureClass::Package, "package"}};

std::string FlashIdText(int id) {
  if (id < 0) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id) & 0xFFFFu);
  return text;
}

std::string Hex8(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

const char* FailureClassName(FailureClass kind) {
  for (const ClassName& entry : kClassNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "";
}

bool ParseFailureClass(const std::string& name, FailureClass* kind) {
  for (const ClassName& entry : kClassNames) {
    if (name == entry.name) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

void JobFindings::Observe(const std::string& line) {
  unsigned id = 0;
  if (std::sscanf(line.c_str(), "Flash ID = 0x%X", &id) == 1) flashId = static_cast<int>(id & 0xFFFF);
  if (line == kLogUnsupportedFlash) flashUnsupported = true;
  if (line == kLogFlashBroken) flashNeverVerified = true;
}

namespace {

// What the job logged about its flash, as the table's rows look at it.
bool FlashSilent(const JobFindings& f) { return f.flashId == 0xFFFF || f.flashId == 0x0000; }

// One row per outcome, looked at in order; the first that matches explains
// the result. A result of -1 covers a transfer that failed as well as a
// flash that never verified: the job's log lines tell them apart, so the
// rows that look at those lines come before the plain -1.
struct ResultRow {
  bool (*matches)(int32_t result, const JobFindings& findings);
  FailureClass failureClass;
  const char* reason;  // nullptr: the card's status word, in hex
  const char* advice;
};

// Short texts: the line "结果 N: reason。advice" fits the dialog's log pane,
// and the reason a row of the factory table.
const ResultRow kResultRows[] = {
    {[](int32_t r, const JobFindings&) { return r == 0; }, FailureClass::None, "固件升级成功!",
     "声卡已重启, 可以拔下"},
    {[](int32_t r, const JobFindings&) { return r == kResultNoCard; }, FailureClass::Transient,
     "没有找到设备", "插好声卡, 或先\"检测\"切换模式"},
    {[](int32_t r, const JobFindings&) { return r == kResultFlashloaderTimeout; },
     FailureClass::Transient, "等待Flashloader超时", "重新插拔声卡再试"},
    {[](int32_t r, const JobFindings&) { return r == kImageTooLarge; }, FailureClass::Package,
     "固件超出Flash容量", "换用适合此声卡的固件包"},
    {[](int32_t r, const JobFindings&) { return r == kResultSignatureRefused; },
     FailureClass::Package, "固件包签名未通过", "重新获取已签名的固件包"},
    // The flash answered and is unusable: another try on this card fails the
    // same way.
    {[](int32_t, const JobFindings& f) { return f.flashNeverVerified; }, FailureClass::Card,
     "Flash读写校验失败", "声卡可能已损坏, 请送修"},
    {[](int32_t, const JobFindings& f) { return f.flashUnsupported; }, FailureClass::Card,
     "Flash型号不支持", "请联系厂家"},
    // A flash ID of all ones or all zeros is no flash answering.
    {[](int32_t, const JobFindings& f) { return FlashSilent(f); }, FailureClass::Card,
     "Flash无应答", "声卡可能已损坏, 请送修"},
    {[](int32_t r, const JobFindings&) {
       return r == static_cast<int32_t>(kFlashloaderVerifyFailed);
     },
     FailureClass::Card, "Flashloader校验失败", "声卡可能已损坏, 请送修"},
    // The card went away or the connection broke: the same card may well
    // pass on a second try.
    {[](int32_t r, const JobFindings&) { return r == -1; }, FailureClass::Transient, "传输失败",
     "检查USB线后再升级一次"},
    {[](int32_t, const JobFindings&) { return true; }, FailureClass::Transient, nullptr,
     "再试一次, 仍失败联系厂家"},
};

}  // namespace

ResultExplanation ExplainResult(int32_t result, const JobFindings& findings) {
  for (const ResultRow& row : kResultRows) {
    if (!row.matches(result, findings)) continue;
    ResultExplanation explanation;
    explanation.failureClass = row.failureClass;
    explanation.reason =
        row.reason != nullptr ? row.reason : "声卡状态 " + Hex(static_cast<uint32_t>(result));
    explanation.advice = row.advice;
    return explanation;
  }
  return {};  // not reached: the last row takes every result
}

FailureClass ClassifyResult(int32_t result, const JobFindings& findings) {
  return ExplainResult(result, findings).failureClass;
}

std::string ResultText(int32_t result, const JobFindings& findings) {
  return ExplainResult(result, findings).reason;
}

std::string ResultLine(int32_t result, const std::string& reason, const std::string& advice) {
  std::string line = "结果 " + std::to_string(result) + ": " + reason;
  if (advice.empty()) return line;
  // A reason that ends in its own exclamation mark needs no full stop.
  return line + (line.back() == '!' ? " " : "。") + advice;
}

std::string ResultLine(int32_t result, const JobFindings& findings) {
  const ResultExplanation explanation = ExplainResult(result, findings);
  return ResultLine(result, explanation.reason, explanation.advice);
}

std::string RecordJson(const JobRecord& r) {
  json object{{"time", r.time},
              {"station", r.station},
              {"port", r.port},
              {"path", r.path},
              {"flash_id", r.flashId < 0 ? json(nullptr) : json(FlashIdText(r.flashId))},
              {"uid", r.uid.empty() ? json(nullptr) : json(r.uid)},
              {"package", r.package},
              {"package_size", r.packageSize},
              {"package_crc32", Hex8(r.packageCrc32)},
              {"package_sha256", r.packageSha256},
              {"result", r.result},
              {"result_text", r.resultText},
              {"advice", r.advice},
              {"class", r.passed() ? json(nullptr) : json(FailureClassName(r.failureClass))},
              {"sectors_verified", r.sectorsVerified},
              {"sectors", r.sectors},
              {"duration_ms", r.durationMs},
              {"tool_version", r.toolVersion},
              {"flashloader", r.flashloader}};
  // Invalid UTF-8 (a port name from a device) is replaced, never a line
  // that no reader can parse.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool RecordFromJson(const std::string& line, JobRecord* r) {
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return false;
  try {
    JobRecord record;
    record.time = object.at("time").get<std::string>();
    record.station = object.value("station", "");
    record.port = object.at("port").get<std::string>();
    record.path = object.value("path", "");
    const json& id = object.value("flash_id", json(nullptr));
    record.flashId = id.is_string() ? static_cast<int>(std::stoul(id.get<std::string>(), nullptr, 16)) : -1;
    const json& uid = object.value("uid", json(nullptr));
    record.uid = uid.is_string() ? uid.get<std::string>() : "";
    record.package = object.value("package", "");
    record.packageSize = object.value("package_size", uint64_t{0});
    record.packageCrc32 =
        static_cast<uint32_t>(std::stoul(object.value("package_crc32", std::string("0")), nullptr, 16));
    record.packageSha256 = object.value("package_sha256", "");
    record.result = object.at("result").get<int32_t>();
    record.resultText = object.value("result_text", "");
    record.advice = object.value("advice", "");
    const json& kind = object.value("class", json(nullptr));
    if (kind.is_string() && !ParseFailureClass(kind.get<std::string>(), &record.failureClass)) {
      return false;
    }
    record.sectorsVerified = object.value("sectors_verified", 0u);
    record.sectors = object.value("sectors", 0u);
    record.durationMs = object.value("duration_ms", uint64_t{0});
    record.toolVersion = object.value("tool_version", "");
    record.flashloader = object.value("flashloader", "");
    *r = std::move(record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ResultLogContents ParseResultLog(const std::string& text) {
  ResultLogContents contents;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    JobRecord record;
    if (RecordFromJson(line, &record)) contents.records.push_back(std::move(record));
    else ++contents.tornLines;
  }
  return contents;
}

std::vector<std::pair<std::string, std::string>> JournalFields(const JobRecord& r) {
  std::string message = "talvox " + std::string(r.passed() ? "升级成功" : "升级失败") + " 端口 " +
                        r.port + (r.uid.empty() ? "" : " UID " + r.uid) + ": " +
                        ResultLine(r.result, r.resultText, r.advice);
  return {{"MESSAGE", message},
          {"PRIORITY", r.passed() ? "6" : "3"},
          {"SYSLOG_IDENTIFIER", "talvox"},
          {"MESSAGE_ID", r.passed() ? kJournalPassedId : kJournalFailedId},
          {"TALVOX_TIME", r.time},
          {"TALVOX_STATION", r.station},
          {"TALVOX_PORT", r.port},
          {"TALVOX_PATH", r.path},
          {"TALVOX_FLASH_ID", FlashIdText(r.flashId)},
          {"TALVOX_UID", r.uid},
          {"TALVOX_PACKAGE", r.package},
          {"TALVOX_PACKAGE_SIZE", std::to_string(r.packageSize)},
          {"TALVOX_PACKAGE_CRC32", Hex8(r.packageCrc32)},
          {"TALVOX_PACKAGE_SHA256", r.packageSha256},
          {"TALVOX_RESULT", std::to_string(r.result)},
          {"TALVOX_RESULT_TEXT", r.resultText},
          {"TALVOX_ADVICE", r.advice},
          {"TALVOX_CLASS", FailureClassName(r.failureClass)},
          {"TALVOX_SECTORS_VERIFIED", std::to_string(r.sectorsVerified)},
          {"TALVOX_SECTORS", std::to_string(r.sectors)},
          {"TALVOX_DURATION_MS", std::to_string(r.durationMs)},
          {"TALVOX_TOOL_VERSION", r.toolVersion},
          {"TALVOX_FLASHLOADER", r.flashloader},
          {"TALVOX_RECORD", RecordJson(r)}};
}

}  // namespace talvox
