#include "engine/result_log.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "base/text.h"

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
              {"package_crc32", HexDigits(r.packageCrc32, 8)},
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

namespace {

// The record's `time`: YYYY-MM-DDTHH:MM:SS.mmmZ as the writer makes it (the
// milliseconds may be missing), each part in its range. Anything else, a
// terminal's escape sequence included, is not a time.
bool IsRecordTime(const std::string& text) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
  const size_t base = sizeof kShape - 1;
  if (text.size() != base + 1 && text.size() != base + 5) return false;
  for (size_t i = 0; i < base; ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  if (text.size() == base + 5) {
    if (text[base] != '.') return false;
    for (size_t i = base + 1; i < base + 4; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
  }
  if (text.back() != 'Z') return false;
  auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  const int month = number(5), day = number(8), hour = number(11), minute = number(14),
            second = number(17);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// Up to `digits` hex digits, at least one; the value.
bool HexField(const std::string& text, size_t digits, uint32_t* value) {
  if (text.empty() || text.size() > digits) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// A text field that may be missing; when there, a string.
bool OptionalText(const json& object, const char* name, std::string* out) {
  const auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A whole number of at most `high`, when there: a fraction, a negative
// number, one too large for its field or another type is no such field.
bool UnsignedField(const json& object, const char* name, uint64_t high, uint64_t* out) {
  const auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_number_unsigned()) return false;
  const uint64_t v = it->get<uint64_t>();
  if (v > high) return false;
  *out = v;
  return true;
}

// The job's result: a whole number in the range of its 32 bits.
bool ResultField(const json& object, int32_t* out) {
  const auto it = object.find("result");
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  const int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool RecordFromJson(const std::string& line, JobRecord* r) {
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return false;
  JobRecord record;
  const auto time = object.find("time");
  const auto port = object.find("port");
  if (time == object.end() || !time->is_string() || port == object.end() || !port->is_string()) {
    return false;
  }
  record.time = time->get<std::string>();
  record.port = port->get<std::string>();
  if (!IsRecordTime(record.time)) return false;
  if (!OptionalText(object, "station", &record.station) || !OptionalText(object, "path", &record.path) ||
      !OptionalText(object, "package", &record.package) ||
      !OptionalText(object, "package_sha256", &record.packageSha256) ||
      !OptionalText(object, "result_text", &record.resultText) ||
      !OptionalText(object, "advice", &record.advice) ||
      !OptionalText(object, "tool_version", &record.toolVersion) ||
      !OptionalText(object, "flashloader", &record.flashloader)) {
    return false;
  }
  const auto id = object.find("flash_id");
  if (id != object.end() && !id->is_null()) {
    uint32_t value = 0;
    if (!id->is_string() || !HexField(id->get<std::string>(), 4, &value)) return false;
    record.flashId = static_cast<int>(value);
  }
  // The chip's ID: 16 hex digits (CFG1 then CFG0), or null when unknown.
  const auto uid = object.find("uid");
  if (uid != object.end() && !uid->is_null()) {
    uint32_t half = 0;
    if (!uid->is_string() || uid->get<std::string>().size() != 16 ||
        !HexField(uid->get<std::string>().substr(0, 8), 8, &half) ||
        !HexField(uid->get<std::string>().substr(8), 8, &half)) {
      return false;
    }
    record.uid = uid->get<std::string>();
  }
  std::string crc = "0";
  uint32_t crcValue = 0;
  if (!OptionalText(object, "package_crc32", &crc) || !HexField(crc, 8, &crcValue)) return false;
  record.packageCrc32 = crcValue;
  uint64_t verified = 0, sectors = 0;
  if (!ResultField(object, &record.result) ||
      !UnsignedField(object, "package_size", UINT64_MAX, &record.packageSize) ||
      !UnsignedField(object, "sectors_verified", UINT32_MAX, &verified) ||
      !UnsignedField(object, "sectors", UINT32_MAX, &sectors) ||
      !UnsignedField(object, "duration_ms", UINT64_MAX, &record.durationMs)) {
    return false;
  }
  record.sectorsVerified = static_cast<uint32_t>(verified);
  record.sectors = static_cast<uint32_t>(sectors);
  const auto kind = object.find("class");
  if (kind != object.end() && !kind->is_null()) {
    if (!kind->is_string() || !ParseFailureClass(kind->get<std::string>(), &record.failureClass)) {
      return false;
    }
  }
  *r = std::move(record);
  return true;
}

void ResultLogReader::Feed(const char* data, size_t size) {
  while (size > 0) {
    const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t piece = end ? static_cast<size_t>(end - data) : size;
    // Beyond the bound nothing more of the line is kept: it is torn anyway.
    if (!overlong_) {
      if (line_.size() + piece > kMaxRecordLineBytes) {
        overlong_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(data, piece);
      }
    }
    if (!end) return;
    EndOfLine();
    data = end + 1;
    size -= piece + 1;
  }
}

void ResultLogReader::Finish() {
  if (overlong_ || !line_.empty()) EndOfLine();
}

void ResultLogReader::EndOfLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  JobRecord record;
  if (overlong_) {
    ++tornLines_;
  } else if (!line_.empty()) {
    if (RecordFromJson(line_, &record)) take_(std::move(record));
    else ++tornLines_;
  }
  line_.clear();
  overlong_ = false;
}

ResultLogContents ParseResultLog(const std::string& text) {
  ResultLogContents contents;
  ResultLogReader reader([&contents](JobRecord&& record) { contents.records.push_back(std::move(record)); });
  reader.Feed(text.data(), text.size());
  reader.Finish();
  contents.tornLines = reader.tornLines();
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
          {"TALVOX_PACKAGE_CRC32", HexDigits(r.packageCrc32, 8)},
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
