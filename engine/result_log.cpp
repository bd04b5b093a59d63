#include "engine/result_log.h"

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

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

FailureClass ClassifyResult(int32_t result, const JobFindings& findings) {
  if (result == 0) return FailureClass::None;
  if (result == kImageTooLarge || result == kResultSignatureRefused) return FailureClass::Package;
  // The flash answered and is unusable: another try on this card fails the
  // same way. A flash ID of all ones or all zeros is no flash answering.
  if (findings.flashUnsupported || findings.flashNeverVerified ||
      findings.flashId == 0xFFFF || findings.flashId == 0x0000 ||
      result == static_cast<int32_t>(kFlashloaderVerifyFailed)) {
    return FailureClass::Card;
  }
  // -10 no card, -11 it never came back, -1 a transfer that failed or timed
  // out, another status word of the card: the card went away or the
  // connection broke; the same card may well pass on a second try.
  return FailureClass::Transient;
}

std::string ResultText(int32_t result, const JobFindings& findings) {
  if (result == 0) return "固件升级成功!";
  if (result == kResultNoCard) return "没有找到设备";
  if (result == kResultFlashloaderTimeout) return "等待Flashloader超时";
  if (result == kImageTooLarge) return kLogFirmwareTooLarge;
  if (result == kResultSignatureRefused) return "固件包签名未通过, 已拒绝";
  if (findings.flashNeverVerified) return kLogFlashBroken;
  if (findings.flashUnsupported) return kLogUnsupportedFlash;
  if (findings.flashId == 0xFFFF || findings.flashId == 0x0000) return "Flash 无应答";
  if (result == static_cast<int32_t>(kFlashloaderVerifyFailed)) return "Flashloader 校验失败";
  if (result == -1) return "传输失败 (声卡断开或无应答)";
  return "声卡返回状态 " + std::to_string(result);
}

std::string RecordJson(const JobRecord& r) {
  json object{{"time", r.time},
              {"station", r.station},
              {"port", r.port},
              {"path", r.path},
              {"flash_id", r.flashId < 0 ? json(nullptr) : json(FlashIdText(r.flashId))},
              {"package", r.package},
              {"package_size", r.packageSize},
              {"package_crc32", Hex8(r.packageCrc32)},
              {"package_sha256", r.packageSha256},
              {"result", r.result},
              {"result_text", r.resultText},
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
    record.package = object.value("package", "");
    record.packageSize = object.value("package_size", uint64_t{0});
    record.packageCrc32 =
        static_cast<uint32_t>(std::stoul(object.value("package_crc32", std::string("0")), nullptr, 16));
    record.packageSha256 = object.value("package_sha256", "");
    record.result = object.at("result").get<int32_t>();
    record.resultText = object.value("result_text", "");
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
                        r.port + ": " + r.resultText + " (结果 " + std::to_string(r.result) + ")";
  return {{"MESSAGE", message},
          {"PRIORITY", r.passed() ? "6" : "3"},
          {"SYSLOG_IDENTIFIER", "talvox"},
          {"MESSAGE_ID", r.passed() ? kJournalPassedId : kJournalFailedId},
          {"TALVOX_TIME", r.time},
          {"TALVOX_STATION", r.station},
          {"TALVOX_PORT", r.port},
          {"TALVOX_PATH", r.path},
          {"TALVOX_FLASH_ID", FlashIdText(r.flashId)},
          {"TALVOX_PACKAGE", r.package},
          {"TALVOX_PACKAGE_SIZE", std::to_string(r.packageSize)},
          {"TALVOX_PACKAGE_CRC32", Hex8(r.packageCrc32)},
          {"TALVOX_PACKAGE_SHA256", r.packageSha256},
          {"TALVOX_RESULT", std::to_string(r.result)},
          {"TALVOX_RESULT_TEXT", r.resultText},
          {"TALVOX_CLASS", FailureClassName(r.failureClass)},
          {"TALVOX_SECTORS_VERIFIED", std::to_string(r.sectorsVerified)},
          {"TALVOX_SECTORS", std::to_string(r.sectors)},
          {"TALVOX_DURATION_MS", std::to_string(r.durationMs)},
          {"TALVOX_TOOL_VERSION", r.toolVersion},
          {"TALVOX_FLASHLOADER", r.flashloader},
          {"TALVOX_RECORD", RecordJson(r)}};
}

}  // namespace talvox
