// The report transport: data phases, and how each way a report can fail to
// arrive or be sent ends a command (result, cancel, what was consumed).
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace talvox::test {
namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3 + i / 256);
  return bytes;
}

// --- Data phase -------------------------------------------------------------

struct DataPhaseCase {
  uint32_t length;
  size_t dataReports;
};

void PrintTo(const DataPhaseCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class DataPhaseTest : public EngineTest, public ::testing::WithParamInterface<DataPhaseCase> {};

TEST_P(DataPhaseTest, SendsWholeReportsAndLeavesStaleBytesBehindAShortChunk) {
  const DataPhaseCase& c = GetParam();
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0x88888888));
  const std::vector<uint8_t> data = Pattern(c.length);

  ASSERT_EQ(engine.SdpWriteFile(c.length, data.data()), 0);

  ASSERT_EQ(card.written.size(), 1 + c.dataReports);
  for (size_t k = 0; k < c.dataReports; ++k) {
    const std::vector<uint8_t>& report = card.written[1 + k];
    const std::vector<uint8_t>& before = card.written[k];
    ASSERT_EQ(report.size(), kOutputReportLength);
    EXPECT_EQ(report[0], 2);
    const size_t significant = std::min<size_t>(c.length - k * 1024, 1024);
    for (size_t j = 1; j < kOutputReportLength; ++j) {
      // Behind the chunk the report still holds what the previous report
      // (command block or data chunk) had there.
      const uint8_t expected = j - 1 < significant ? data[k * 1024 + j - 1] : before[j];
      ASSERT_EQ(report[j], expected) << "data report " << k << " byte " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DataPhaseTest,
                         ::testing::Values(DataPhaseCase{0, 0}, DataPhaseCase{10, 1},
                                           DataPhaseCase{1024, 1}, DataPhaseCase{1025, 2},
                                           DataPhaseCase{4096, 4}, DataPhaseCase{5000, 5}));

TEST_F(EngineTest, ShortFirstChunkRepeatsTheCommandBlockTail) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0x88888888));
  const std::vector<uint8_t> data = Pattern(10);
  ASSERT_EQ(engine.SdpWriteFile(10, data.data()), 0);
  // Bytes 11-16 of the data report are the command's count and data fields.
  const std::vector<uint8_t>& report = card.written[1];
  EXPECT_EQ(report[11], 0x0A);  // low byte of the big-endian count 10
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 12, report.end()),
            std::vector<uint8_t>(kOutputReportLength - 12, 0));
}

// --- Receiving ---------------------------------------------------------------

struct ReceiveCase {
  const char* name;
  std::vector<ScriptedInput> inputs;
  int32_t result;
  int cancels;
  size_t left;          // scripted reports not consumed
  uint64_t minElapsedMs;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveTest : public EngineTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTest, ErrorStatusEndsAsExpected) {
  const ReceiveCase& c = GetParam();
  OpenCard();
  for (const ScriptedInput& input : c.inputs) card.Queue(input.report, input.arrival);

  uint32_t status = 0;
  EXPECT_EQ(engine.SdpErrorStatus(&status), c.result);
  EXPECT_EQ(card.cancels, c.cancels);
  EXPECT_EQ(card.inputs.size(), c.left);
  EXPECT_GE(ElapsedMs(), c.minElapsedMs);
  // Never a retry: one command report, whatever happened.
  EXPECT_EQ(card.written.size(), 1u);
}

const ScriptedInput kSecurity{SecurityReport(), Arrival::Immediate};
const ScriptedInput kStatus{StatusReport(0x12345678), Arrival::Immediate};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveTest,
    ::testing::Values(
        ReceiveCase{"BothAtOnce", {kSecurity, kStatus}, 0, 0, 0, 0},
        ReceiveCase{"BothAfterWait",
                    {{SecurityReport(), Arrival::AfterWait}, {StatusReport(1), Arrival::AfterWait}},
                    0, 0, 0, 0},
        ReceiveCase{"CardNeverAnswers", {}, -1, 1, 0, 1000},
        ReceiveCase{"StatusNeverComes", {kSecurity, {StatusReport(0), Arrival::Never}}, -1, 1, 0,
                    1000},
        ReceiveCase{"ShortAtOnceNoCancel",
                    {{Truncated(SecurityReport(), 10), Arrival::ShortImmediate}, kStatus}, -1, 0,
                    1, 0},
        ReceiveCase{"ShortAfterWaitCancels",
                    {{Truncated(SecurityReport(), 64), Arrival::ShortAfterWait}, kStatus}, -1, 1,
                    1, 0},
        ReceiveCase{"HabClosed", {{SecurityReport(0x12343412), Arrival::Immediate}, kStatus}, -1,
                    0, 1, 0},
        ReceiveCase{"AnswerWhereSecurityExpected", {kStatus, kStatus}, -1, 0, 1, 0},
        ReceiveCase{"SecurityWhereAnswerExpected", {kSecurity, kSecurity}, -1, 0, 0, 0},
        ReceiveCase{"ShortAnswerAtOnce",
                    {kSecurity, {Truncated(StatusReport(0), 5), Arrival::ShortImmediate}}, -1, 0,
                    0, 0}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

TEST_F(EngineTest, ErrorStatusHandsOverAnyStatusWord) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0x12345678));
  uint32_t status = 0;
  ASSERT_EQ(engine.SdpErrorStatus(&status), 0);
  EXPECT_EQ(status, 0x12345678u);
}

// --- Sending -----------------------------------------------------------------

struct SendCase {
  const char* name;
  TransferOutcome outcome;  // of the command report
  int32_t result;
  int cancels;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendTest : public EngineTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, CommandReportOutcome) {
  const SendCase& c = GetParam();
  OpenCard();
  card.writeOutcomes.push_back(c.outcome);
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0));
  EXPECT_EQ(engine.SdpErrorStatus(nullptr), c.result);
  EXPECT_EQ(card.cancels, c.cancels);
  // A failed send reads nothing.
  EXPECT_EQ(card.inputs.size(), c.result == 0 ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendTest,
    ::testing::Values(SendCase{"AtOnce", {true, true, kOutputReportLength}, 0, 0},
                      // Done at once: the byte count is not looked at.
                      SendCase{"AtOnceWithoutCount", {true, true, 0}, 0, 0},
                      SendCase{"AfterWaitWhole", {true, false, kOutputReportLength}, 0, 0},
                      SendCase{"AfterWaitShort", {true, false, kOutputReportLength - 1}, -1, 1},
                      SendCase{"TimedOut", {false, false, 0}, -1, 1}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

TEST_F(EngineTest, FailedDataReportStopsTheCommandWithoutRetry) {
  OpenCard();
  card.writeOutcomes = {{true, true, kOutputReportLength},
                        {true, true, kOutputReportLength},
                        {false, false, 0}};
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0x88888888));
  const std::vector<uint8_t> data = Pattern(3000);
  EXPECT_EQ(engine.SdpWriteFile(3000, data.data()), -1);
  EXPECT_EQ(card.written.size(), 3u);  // command, chunk 1, chunk 2 (timed out)
  EXPECT_EQ(card.cancels, 1);
  EXPECT_EQ(card.inputs.size(), 2u);
}

TEST_F(EngineTest, CommandsWithoutAnOpenDeviceFail) {
  EXPECT_EQ(engine.SdpErrorStatus(nullptr), -1);
  EXPECT_EQ(engine.SendCommand(ERASE_SECTOR, 0, 0), -1);
  EXPECT_TRUE(card.written.empty());
}

}  // namespace
}  // namespace talvox::test
