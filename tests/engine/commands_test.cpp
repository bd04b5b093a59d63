// The command set: the exact bytes of every command block, and what each
// command makes of the card's answer.
#include <gtest/gtest.h>

#include <functional>

#include "engine_fixture.h"

namespace talvox::test {
namespace {

using Call = std::function<int32_t(talvox::test::EngineAccess&)>;

struct LayoutCase {
  const char* name;
  Call call;
  std::vector<std::vector<uint8_t>> answers;
  std::vector<uint8_t> block;  // report bytes 0-16
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CommandLayoutTest : public EngineTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CommandLayoutTest, WritesTheBlockAndSucceeds) {
  const LayoutCase& c = GetParam();
  OpenCard();
  for (const auto& answer : c.answers) card.Queue(answer);
  ASSERT_EQ(c.call(engine), 0);
  ASSERT_FALSE(card.written.empty());
  const std::vector<uint8_t>& report = card.written[0];
  ASSERT_EQ(report.size(), kOutputReportLength);
  EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.begin() + 17), c.block);
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 17, report.end()),
            std::vector<uint8_t>(kOutputReportLength - 17, 0));
  EXPECT_TRUE(card.inputs.empty());
}

const std::vector<uint8_t> kFiveBytes = {1, 2, 3, 4, 5};
const std::vector<uint8_t> kSector(4096, 0x5A);

std::vector<std::vector<uint8_t>> StatusAnswer(uint32_t status,
                                               const std::vector<uint8_t>& extra = {}) {
  return {SecurityReport(), StatusReport(status, extra)};
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLayoutTest,
    ::testing::Values(
        LayoutCase{"WriteFile",
                   [](talvox::test::EngineAccess& e) { return e.SdpWriteFile(5, kFiveBytes.data()); },
                   StatusAnswer(0x88888888),
                   {1, 0x04, 0x04, 0x20, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}},
        LayoutCase{"ErrorStatus", [](talvox::test::EngineAccess& e) { return e.SdpErrorStatus(nullptr); },
                   StatusAnswer(0), {1, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"SkipDcdHeader", [](talvox::test::EngineAccess& e) { return e.SdpSkipDcdHeader(); },
                   StatusAnswer(0x900DD009),
                   {1, 0x0C, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"JumpAddress", [](talvox::test::EngineAccess& e) { return e.SdpJumpAddress(); },
                   {SecurityReport()},
                   {1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"ReadFlashId", [](talvox::test::EngineAccess& e) { return e.FlashReadId(nullptr); },
                   StatusAnswer(0, {0xEF, 0x16}),
                   {1, 0xA0, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"ReadStatusRegister2",
                   [](talvox::test::EngineAccess& e) { return e.FlashReadStatusRegister(2, nullptr); },
                   StatusAnswer(0, {0x60}),
                   {1, 0xA2, 0x15, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"ProgramSector",
                   [](talvox::test::EngineAccess& e) { return e.FlashProgramSector(0x00123000, kSector.data()); },
                   StatusAnswer(0),
                   {1, 0xA5, 0x15, 0x00, 0x12, 0x30, 0x00, 0, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0}},
        LayoutCase{"ReadFlash",
                   [](talvox::test::EngineAccess& e) {
                     uint8_t buffer[64];
                     return e.FlashRead(0x00003000, buffer, 64);
                   },
                   {SecurityReport(), InputReport(4, std::vector<uint8_t>(64, 0xAB))},
                   {1, 0xA6, 0x15, 0x00, 0x00, 0x30, 0x00, 1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0}},
        LayoutCase{"EraseSector",
                   [](talvox::test::EngineAccess& e) { return e.SendCommand(ERASE_SECTOR, 0x00ABC000, 0); },
                   StatusAnswer(0),
                   {1, 0xA3, 0x15, 0x00, 0xAB, 0xC0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"WriteStatusRegister",
                   [](talvox::test::EngineAccess& e) { return e.SendCommand(WRITE_STATUS_REGISTER, 1, 0x02); },
                   StatusAnswer(0),
                   {1, 0xA7, 0x15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}},
        LayoutCase{"ProgramFuse",
                   [](talvox::test::EngineAccess& e) { return e.SendCommand(PROGRAM_FUSE, 6, 0x10); },
                   StatusAnswer(0),
                   {1, 0xA7, 0x35, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0}},
        LayoutCase{"Restart", [](talvox::test::EngineAccess& e) { return e.SendCommand(RESTART, 0, 0); },
                   StatusAnswer(0), {1, 0x0C, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Every field in its own byte order: code low byte first, address
        // big-endian, data little-endian.
        LayoutCase{"GenericByteOrders",
                   [](talvox::test::EngineAccess& e) { return e.SendCommand(0x1234, 0x11223344, 0x55667788); },
                   StatusAnswer(0),
                   {1, 0x34, 0x12, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55,
                    0}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// --- Answers -------------------------------------------------------------------

TEST_F(EngineTest, WriteFileWithWrongAckFailsAfterTheWholeDataPhase) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0));
  const std::vector<uint8_t> data(3000, 0x11);
  EXPECT_EQ(engine.SdpWriteFile(3000, data.data()), -1);
  EXPECT_EQ(card.written.size(), 4u);  // command and three data reports
  EXPECT_EQ(card.cancels, 0);
}

TEST_F(EngineTest, SkipDcdHeaderNeedsItsAcknowledge) {
  OpenCard();
  // 0x900DD009 travels as 09 D0 0D 90; the byte-swapped word is not it.
  card.Queue(SecurityReport());
  card.Queue(InputReport(4, {0x90, 0x0D, 0xD0, 0x09}));
  EXPECT_EQ(engine.SdpSkipDcdHeader(), -1);
  card.Queue(SecurityReport());
  card.Queue(InputReport(4, {0x09, 0xD0, 0x0D, 0x90}));
  EXPECT_EQ(engine.SdpSkipDcdHeader(), 0);
}

TEST_F(EngineTest, JumpReadsOnlyTheSecurityReport) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0));  // would belong to whatever comes next
  EXPECT_EQ(engine.SdpJumpAddress(), 0);
  EXPECT_EQ(card.inputs.size(), 1u);
}

TEST_F(EngineTest, FlashReadIdHandsOutTheIdWithAFailingStatus) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(5, {0xEF, 0x16}));
  uint16_t id = 0;
  EXPECT_EQ(engine.FlashReadId(&id), 5);
  EXPECT_EQ(id, 0x16EF);
}

TEST_F(EngineTest, FlashReadStatusRegisterTakesByteFive) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(7, {0x42, 0x99}));
  uint8_t value = 0;
  EXPECT_EQ(engine.FlashReadStatusRegister(1, &value), 7);
  EXPECT_EQ(value, 0x42);
}

TEST_F(EngineTest, ProgramSectorSendsFourReportsAndReturnsTheStatusWord) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0x5AA5));
  std::vector<uint8_t> sector(4096);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i / 1024 + 1);
  EXPECT_EQ(engine.FlashProgramSector(0x2000, sector.data()), 0x5AA5);
  ASSERT_EQ(card.written.size(), 5u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(card.written[1 + k][0], 2);
    EXPECT_EQ(card.written[1 + k][1], k + 1);
    EXPECT_EQ(card.written[1 + k][1024], k + 1);
  }
}

TEST_F(EngineTest, FlashReadOfASectorTakesExactlySixtyFourReports) {
  OpenCard();
  card.Queue(SecurityReport());
  for (int k = 0; k < 65; ++k) card.Queue(InputReport(4, std::vector<uint8_t>(64, uint8_t(k))));
  std::vector<uint8_t> buffer(4096);
  ASSERT_EQ(engine.FlashRead(0, buffer.data(), 4096), 0);
  EXPECT_EQ(card.inputs.size(), 1u);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(buffer[k * 64 + 63], k);
}

// A stack that holds few input reports (SetFlashReadLimit): a sector is read
// in pieces, each its own command with its own address and count, and each
// answer small enough; the bytes land where one read would have put them.
TEST_F(EngineTest, FlashReadWithALimitAsksInPiecesOfAtMostTheLimit) {
  OpenCard();
  engine.SetFlashReadLimit(2048);
  for (int piece = 0; piece < 2; ++piece) {
    card.Queue(SecurityReport());
    for (int k = 0; k < 32; ++k) {
      card.Queue(InputReport(4, std::vector<uint8_t>(64, uint8_t(piece * 32 + k))));
    }
  }
  std::vector<uint8_t> buffer(4096);
  ASSERT_EQ(engine.FlashRead(0x3000, buffer.data(), 4096), 0);
  ASSERT_EQ(card.written.size(), 2u);
  const uint8_t first[] = {1, 0xA6, 0x15, 0, 0, 0x30, 0x00, 1, 0, 0, 0x08, 0x00};
  const uint8_t second[] = {1, 0xA6, 0x15, 0, 0, 0x38, 0x00, 1, 0, 0, 0x08, 0x00};
  EXPECT_TRUE(std::equal(std::begin(first), std::end(first), card.written[0].begin()));
  EXPECT_TRUE(std::equal(std::begin(second), std::end(second), card.written[1].begin()));
  for (int k = 0; k < 64; ++k) EXPECT_EQ(buffer[k * 64 + 63], k);
  EXPECT_TRUE(card.inputs.empty());

  // A read within the limit stays one command.
  card.written.clear();
  card.Queue(SecurityReport());
  card.Queue(InputReport(4, std::vector<uint8_t>(64, 0x11)));
  ASSERT_EQ(engine.FlashRead(0, buffer.data(), 64), 0);
  EXPECT_EQ(card.written.size(), 1u);
}

TEST_F(EngineTest, FlashReadCopiesOnlyWhatIsLeftFromTheLastReport) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(InputReport(4, std::vector<uint8_t>(64, 0x11)));
  card.Queue(InputReport(4, std::vector<uint8_t>(64, 0x22)));
  std::vector<uint8_t> buffer(101, 0xEE);
  ASSERT_EQ(engine.FlashRead(0, buffer.data(), 100), 0);
  EXPECT_EQ(buffer[63], 0x11);
  EXPECT_EQ(buffer[64], 0x22);
  EXPECT_EQ(buffer[99], 0x22);
  EXPECT_EQ(buffer[100], 0xEE);
}

TEST_F(EngineTest, FlashReadOfNothingSucceedsWithoutTraffic) {
  OpenCard();
  uint8_t buffer[1];
  EXPECT_EQ(engine.FlashRead(0, buffer, 0), 0);
  EXPECT_EQ(engine.FlashRead(0, buffer, -5), 0);
  EXPECT_TRUE(card.written.empty());
}

TEST_F(EngineTest, FlashReadFailsWhenADataReportIsMissing) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(InputReport(4, std::vector<uint8_t>(64, 0x11)));
  std::vector<uint8_t> buffer(128);
  EXPECT_EQ(engine.FlashRead(0, buffer.data(), 128), -1);
  EXPECT_EQ(card.cancels, 1);
}

TEST_F(EngineTest, GenericCommandIgnoresTheStatusButNeedsAWholeReport) {
  OpenCard();
  card.Queue(SecurityReport());
  card.Queue(StatusReport(0xDEAD));
  EXPECT_EQ(engine.SendCommand(ERASE_SECTOR, 0x1000, 0), 0);

  card.Queue(SecurityReport());
  card.Queue(Truncated(StatusReport(0), 20), Arrival::ShortImmediate);
  EXPECT_EQ(engine.SendCommand(ERASE_SECTOR, 0x1000, 0), -1);
}

}  // namespace
}  // namespace talvox::test
