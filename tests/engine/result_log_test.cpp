// The factory line's records: what class a failure is, a record's line and
// its reading back, a log with torn lines, the journal's fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/flash_image.h"
#include "engine/result_log.h"
#include "engine/update_thread.h"

namespace talvox {
namespace {

JobFindings Saw(std::initializer_list<const char*> lines) {
  JobFindings findings;
  for (const char* line : lines) findings.Observe(line);
  return findings;
}

TEST(ResultLog, FailuresAreClassedByResultAndWhatTheJobLogged) {
  struct Case {
    int32_t result;
    JobFindings findings;
    FailureClass expected;
  };
  const Case cases[] = {
      {0, Saw({"Flash ID = 0x16EF"}), FailureClass::None},
      {kResultNoCard, Saw({}), FailureClass::Transient},
      {kResultFlashloaderTimeout, Saw({"切换MCU的USB状态"}), FailureClass::Transient},
      {-1, Saw({"Flash ID = 0x16EF", "写入SPI NorFlash"}), FailureClass::Transient},
      {-1, Saw({"Flash ID = 0x16EF", kLogFlashBroken}), FailureClass::Card},
      {-1, Saw({"Flash ID = 0xEF16", kLogUnsupportedFlash}), FailureClass::Card},
      {-1, Saw({"Flash ID = 0xFFFF"}), FailureClass::Card},
      {-1, Saw({"Flash ID = 0x0"}), FailureClass::Card},
      {static_cast<int32_t>(kFlashloaderVerifyFailed), Saw({"Flash ID = 0x16EF"}), FailureClass::Card},
      {kImageTooLarge, Saw({"Flash ID = 0x05EF", kLogFirmwareTooLarge}), FailureClass::Package},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyResult(c.result, c.findings), c.expected) << c.result;
    EXPECT_FALSE(ResultText(c.result, c.findings).empty());
  }
  EXPECT_EQ(Saw({"Flash ID = 0x16EF"}).flashId, 0x16EF);
  EXPECT_EQ(ResultText(-1, Saw({kLogFlashBroken})), "Flash读写校验失败");
}

// Every result has a reason and a next step; the line that the dialog's log
// and the command line end a job with says both, with the result code.
TEST(ResultLog, EveryResultHasAReasonAndANextStepInOneLine) {
  const struct {
    int32_t result;
    JobFindings findings;
    const char* line;
  } cases[] = {
      {-1, Saw({"Flash ID = 0x16EF", "写入SPI NorFlash"}), "结果 -1: 传输失败。检查USB线后再升级一次"},
      {-1, Saw({"Flash ID = 0x16EF", kLogFlashBroken}),
       "结果 -1: Flash读写校验失败。声卡可能已损坏, 请送修"},
      {-1, Saw({"Flash ID = 0xFFFF"}), "结果 -1: Flash无应答。声卡可能已损坏, 请送修"},
      {kResultNoCard, Saw({}), "结果 -10: 没有找到设备。插好声卡, 或先\"检测\"切换模式"},
      {kResultFlashloaderTimeout, Saw({"切换MCU的USB状态"}),
       "结果 -11: 等待Flashloader超时。重新插拔声卡再试"},
      {0x5AA1, Saw({"Flash ID = 0x16EF"}), "结果 23201: 声卡状态 0x5AA1。再试一次, 仍失败联系厂家"},
      {0, Saw({"Flash ID = 0x16EF"}), "结果 0: 固件升级成功! 声卡已重启, 可以拔下"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultLine(c.result, c.findings), c.line) << c.result;
  }
  for (int32_t result : {0, -1, kResultNoCard, kResultFlashloaderTimeout, kImageTooLarge,
                         kResultSignatureRefused, static_cast<int32_t>(kFlashloaderVerifyFailed), 5}) {
    const ResultExplanation e = ExplainResult(result, Saw({}));
    EXPECT_FALSE(e.reason.empty()) << result;
    EXPECT_FALSE(e.advice.empty()) << result;
    EXPECT_EQ(e.failureClass, ClassifyResult(result, Saw({}))) << result;
  }
}

JobRecord SampleRecord() {
  JobRecord r;
  r.time = "2026-12-16T14:00:00.123Z";
  r.station = "线体 3";
  r.port = "1-2.3";
  r.path = "/dev/hidraw4";
  r.flashId = 0x16EF;
  r.package = "固件.ekf";
  r.packageSize = 98119;
  r.packageCrc32 = 0x3D88259F;
  r.packageSha256 = std::string(64, 'a');
  r.result = -1;
  r.resultText = kLogFlashBroken;
  r.advice = "声卡可能已损坏, 请送修";
  r.uid = "0123456789ABCDEF";
  r.failureClass = FailureClass::Card;
  r.sectorsVerified = 2;
  r.sectors = 42;
  r.durationMs = 568;
  r.toolVersion = "1.0.0";
  r.flashloader = "ours crc32 BD5FCC7A";
  return r;
}

TEST(ResultLog, ARecordIsOneLineAndReadsBackWhole) {
  const JobRecord r = SampleRecord();
  const std::string line = RecordJson(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  JobRecord back;
  ASSERT_TRUE(RecordFromJson(line, &back));
  EXPECT_EQ(RecordJson(back), line);
  EXPECT_EQ(back.flashId, 0x16EF);
  EXPECT_EQ(back.failureClass, FailureClass::Card);
  EXPECT_EQ(back.uid, "0123456789ABCDEF");
  EXPECT_EQ(back.advice, r.advice);
  EXPECT_NE(line.find("\"uid\":\"0123456789ABCDEF\""), std::string::npos) << line;
  // An unknown ID is null, and reads back as unknown.
  JobRecord unknown = r;
  unknown.uid.clear();
  const std::string withoutId = RecordJson(unknown);
  EXPECT_NE(withoutId.find("\"uid\":null"), std::string::npos) << withoutId;
  ASSERT_TRUE(RecordFromJson(withoutId, &back));
  EXPECT_EQ(back.uid, "");
  // Any cut of the line is not a record.
  for (size_t cut = 1; cut < line.size(); cut += 7) {
    EXPECT_FALSE(RecordFromJson(line.substr(0, cut), &back)) << cut;
  }
}

TEST(ResultLog, TornLinesAreSkippedAndCounted) {
  const std::string line = RecordJson(SampleRecord());
  const std::string text = line + "\n" + line.substr(0, 40) + "\n\n" + line + "\r\n" +
                           line.substr(0, 90);
  const ResultLogContents contents = ParseResultLog(text);
  EXPECT_EQ(contents.records.size(), 2u);
  EXPECT_EQ(contents.tornLines, 2u);
}

TEST(ResultLog, JournalFieldsCarryTheWholeRecord) {
  JobRecord r = SampleRecord();
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : JournalFields(r)) {
    // Journal field names: upper-case letters, digits and '_', not first a digit.
    for (char c : name) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << name;
    EXPECT_TRUE(fields.emplace(name, value).second) << "twice: " << name;
  }
  EXPECT_EQ(fields["PRIORITY"], "3");
  EXPECT_EQ(fields["MESSAGE_ID"], kJournalFailedId);
  EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "talvox");
  EXPECT_EQ(fields["TALVOX_PORT"], "1-2.3");
  EXPECT_EQ(fields["TALVOX_RESULT"], "-1");
  EXPECT_EQ(fields["TALVOX_CLASS"], "card");
  EXPECT_EQ(fields["TALVOX_FLASH_ID"], "16EF");
  EXPECT_EQ(fields["TALVOX_UID"], "0123456789ABCDEF");
  EXPECT_EQ(fields["TALVOX_ADVICE"], r.advice);
  EXPECT_EQ(fields["TALVOX_PACKAGE_SHA256"], r.packageSha256);
  EXPECT_EQ(fields["TALVOX_RECORD"], RecordJson(r));
  EXPECT_NE(fields["MESSAGE"].find("1-2.3"), std::string::npos);

  r.result = 0;
  r.failureClass = FailureClass::None;
  fields.clear();
  for (const auto& [name, value] : JournalFields(r)) fields[name] = value;
  EXPECT_EQ(fields["PRIORITY"], "6");
  EXPECT_EQ(fields["MESSAGE_ID"], kJournalPassedId);
}

// A record is taken only as the writer makes it: a forged or damaged field
// makes the line torn, whatever else it holds. Out-of-range numbers are
// refused without being converted (UBSan watches the conversions).
TEST(ResultLog, ARecordsFieldsAreCheckedBeforeUse) {
  nlohmann::json base = nlohmann::json::parse(RecordJson(SampleRecord()));
  const struct {
    const char* field;
    nlohmann::json value;
    bool taken;
  } cases[] = {
      {"time", "2026-12-16T14:00:00Z", true},
      {"time", "2026-12-16T14:00:00.123Z\x1b[2J\x1b[H", false},
      {"time", "\x1b[1A通过 1, 失败 0", false},
      {"time", "2026-13-16T14:00:00.123Z", false},
      {"time", "2026-12-16 14:00:00.123Z", false},
      {"time", 20261216, false},
      {"flash_id", nullptr, true},
      {"flash_id", "16EF0", false},
      {"flash_id", "-1", false},
      {"flash_id", "99999999999999999999", false},
      {"package_crc32", "123456789", false},
      {"package_crc32", "XYZ", false},
      {"result", -2147483648LL, true},
      {"result", 2147483648LL, false},
      {"result", -2147483649LL, false},
      {"result", 1e300, false},
      {"result", -1.5, false},
      {"result", "0", false},
      {"sectors", 4294967295ULL, true},
      {"sectors", 4294967296ULL, false},
      {"sectors_verified", -1, false},
      {"duration_ms", 18446744073709551615ULL, true},
      {"duration_ms", 1e20, false},
      {"package_size", -5, false},
      {"station", 7, false},
      {"port", nullptr, false},
      {"result_text", nlohmann::json::array(), false},
      {"class", "bogus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    nlohmann::json record = base;
    record[c.field] = c.value;
    JobRecord back;
    EXPECT_EQ(RecordFromJson(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), &back),
              c.taken);
  }
}

// The reader keeps one line at most: a line over the bound is skipped as
// torn without being stored, and the pieces a file arrives in do not matter.
TEST(ResultLog, TheReaderStreamsAndSkipsOverlongLines) {
  const std::string line = RecordJson(SampleRecord());
  const std::string text = line + "\n" + std::string(20 * kMaxRecordLineBytes, '[') + "\n" + line +
                           "\n" + std::string(kMaxRecordLineBytes + 1, ' ') + "\n" + line;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
    SCOPED_TRACE(piece);
    size_t records = 0;
    ResultLogReader reader([&records](JobRecord&& record) {
      EXPECT_EQ(record.port, "1-2.3");
      ++records;
    });
    for (size_t at = 0; at < text.size(); at += piece) {
      reader.Feed(text.data() + at, std::min(piece, text.size() - at));
    }
    reader.Finish();
    EXPECT_EQ(records, 3u);
    EXPECT_EQ(reader.tornLines(), 2u);
  }
}

}  // namespace
}  // namespace talvox
