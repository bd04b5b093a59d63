// The programming procedure against the scripted flashloader: identification
// and its log lines, unprotecting, the order of erase/program/read-back, the
// retries and what each failure leaves on the card.
#include <gtest/gtest.h>

#include "engine/flash_image.h"
#include "engine_fixture.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

using Lines = std::vector<std::string>;

class ProgrammingTest : public EngineTest {
 protected:
  void SetUp() override {
    card.model = FakeCard::Model::Flashloader;
    UseFlash(0x05EF);
    SetPayload(FirmwareLikeBytes(10000, 3));
    engine.SetDevicePath(kFakePath);
  }
  void UseFlash(uint16_t id) {
    card.flashId = id;
    const uint32_t capacity = CapacityFromFlashId(id);
    // Old contents that the procedure must leave alone outside its sectors.
    card.flash.assign(capacity ? capacity : 65536, 0x5A);
  }
  void SetPayload(std::vector<uint8_t> payload) {
    payload_ = std::move(payload);
    package_ = std::make_unique<FirmwarePackage>(MakePackage(payload_));
    engine.SetPackage(package_.get());
  }
  // (code, sector) of every erase, program and read-back, in order.
  std::vector<std::pair<uint16_t, uint32_t>> FlashTraffic() const {
    std::vector<std::pair<uint16_t, uint32_t>> traffic;
    for (const SeenCommand& c : card.commands) {
      if (c.code == kWireErase || c.code == kWireProgram || c.code == kWireRead) {
        traffic.emplace_back(c.code, c.address / 4096);
      }
    }
    return traffic;
  }
  int Count(uint16_t code, uint32_t sector) const {
    int n = 0;
    for (const auto& [c, s] : FlashTraffic()) n += (c == code && s == sector);
    return n;
  }
  bool SectorErased(uint32_t sector) const {
    for (uint32_t i = 0; i < 4096; ++i) {
      if (card.flash[sector * 4096 + i] != 0xFF) return false;
    }
    return true;
  }

  std::vector<uint8_t> payload_;
  std::unique_ptr<FirmwarePackage> package_;
};

// --- Capacity ------------------------------------------------------------------

TEST(CapacityFromFlashId, CodesAndSizes) {
  const struct {
    uint16_t id;
    uint32_t capacity;
  } cases[] = {
      {0x05EF, 65536},   {0x10EF, 131072},  {0x12C8, 524288}, {0x16EF, 8388608},
      {0x19EF, 67108864}, {0x1AEF, 0},      {0x0FEF, 0},      {0x04EF, 0},
      {0x06EF, 0},       {0x00EF, 0},       {0xEF16, 0},      {0xFFFF, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapacityFromFlashId(c.id), c.capacity) << std::hex << c.id;
  }
}

struct IdentifyCase {
  const char* name;
  uint16_t id;
  int32_t result;
  Lines firstLines;  // the lines before "写入SPI NorFlash" (or all of them)
};

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class IdentifyTest : public ProgrammingTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyTest, LogsIdAndCapacity) {
  const IdentifyCase& c = GetParam();
  UseFlash(c.id);
  EXPECT_EQ(engine.ProgramFlash(), c.result);
  Lines before;
  for (const std::string& line : reporter.lines) {
    if (line == "写入SPI NorFlash") break;
    before.push_back(line);
  }
  EXPECT_EQ(before, c.firstLines);
  if (c.result != 0) {
    EXPECT_EQ(card.CountOf(kWireErase), 0);
    EXPECT_EQ(card.CountOf(kWireReadStatus), 0);  // not even unprotected
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, IdentifyTest,
    ::testing::Values(
        IdentifyCase{"HighByteEF", 0xEF16, -1, {"Flash ID = 0xEF16", "SPI-Flash不在支持列表中"}},
        IdentifyCase{"EightMegabytes", 0x16EF, 0, {"Flash ID = 0x16EF", "Flash容量 : 8 M字节"}},
        IdentifyCase{"SixtyFourK", 0x05EF, 0, {"Flash ID = 0x5EF", "Flash容量 : 64 K字节"}},
        IdentifyCase{"HalfMegabyte", 0x12EF, 0, {"Flash ID = 0x12EF", "Flash容量 : 512 K字节"}},
        IdentifyCase{"OneMegabyte", 0x13EF, 0, {"Flash ID = 0x13EF", "Flash容量 : 1 M字节"}},
        IdentifyCase{"CodeZero", 0x00EF, -1, {"Flash ID = 0xEF", "SPI-Flash不在支持列表中"}},
        IdentifyCase{"NoFlashAllOnes", 0xFFFF, -1, {"Flash ID = 0xFFFF"}},
        IdentifyCase{"NoFlashZero", 0x0000, -1, {"Flash ID = 0x0"}}),
    [](const ::testing::TestParamInfo<IdentifyCase>& info) { return info.param.name; });

TEST_F(ProgrammingTest, FailingReadIdIsReturnedBeforeAnyLine) {
  card.readIdStatus = 5;
  EXPECT_EQ(engine.ProgramFlash(), 5);
  EXPECT_TRUE(reporter.lines.empty());
  EXPECT_EQ(card.commands.size(), 1u);
}

TEST_F(ProgrammingTest, DeviceThatCannotBeOpenedSendsNothing) {
  card.openFails = true;
  EXPECT_EQ(engine.ProgramFlash(), -1);
  EXPECT_TRUE(card.commands.empty());
  EXPECT_TRUE(reporter.lines.empty());
}

// --- The whole procedure ---------------------------------------------------------

TEST_F(ProgrammingTest, TenThousandBytesInFiveSectorsSectorZeroLast) {
  ASSERT_EQ(engine.ProgramFlash(), 0);

  using T = std::pair<uint16_t, uint32_t>;
  std::vector<T> expected = {{kWireErase, 0}};
  for (uint32_t s = 1; s < 5; ++s) {
    expected.insert(expected.end(), {{kWireErase, s}, {kWireProgram, s}, {kWireRead, s}});
  }
  expected.insert(expected.end(), {{kWireProgram, 0}, {kWireRead, 0}});
  EXPECT_EQ(FlashTraffic(), expected);
  EXPECT_EQ(reporter.positions, (std::vector<int>{20, 40, 60, 80, 100}));
  EXPECT_EQ(reporter.lines, (Lines{"Flash ID = 0x5EF", "Flash容量 : 64 K字节", "写入SPI NorFlash",
                                   "重启设备!"}));

  // The flash holds the image; sectors beyond the fifth keep their old bytes.
  FlashImage image;
  ASSERT_EQ(BuildFlashImage(package_.get(), 65536, &image), 0);
  EXPECT_TRUE(std::equal(card.flash.begin(), card.flash.begin() + 5 * 4096, image.buffer.begin()));
  EXPECT_TRUE(std::all_of(card.flash.begin() + 5 * 4096, card.flash.end(),
                          [](uint8_t b) { return b == 0x5A; }));

  // Fuse, then restart, as the last two commands.
  ASSERT_GE(card.commands.size(), 2u);
  const SeenCommand& fuse = card.commands[card.commands.size() - 2];
  EXPECT_EQ(fuse.code, kWireFuse);
  EXPECT_EQ(fuse.address, 6u);
  EXPECT_EQ(fuse.data, 0x10u);
  EXPECT_EQ(card.commands.back().code, kWireSkipDcdOrRestart);
  EXPECT_TRUE(card.restarted);
  EXPECT_EQ(card.fuses[6], 0x10u);
}

TEST_F(ProgrammingTest, PayloadLargerThanTheFlashIsRefusedBeforeErasing) {
  SetPayload(std::vector<uint8_t>(65536 - 8192 + 1, 0x11));
  EXPECT_EQ(engine.ProgramFlash(), kImageTooLarge);
  EXPECT_EQ(reporter.lines,
            (Lines{"Flash ID = 0x5EF", "Flash容量 : 64 K字节", "固件大小超出Flash容量!"}));
  EXPECT_EQ(card.CountOf(kWireErase), 0);
  EXPECT_TRUE(std::all_of(card.flash.begin(), card.flash.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(ProgrammingTest, NoPackageFailsBeforeErasing) {
  engine.SetPackage(nullptr);
  EXPECT_EQ(engine.ProgramFlash(), -1);
  EXPECT_EQ(reporter.lines, (Lines{"Flash ID = 0x5EF", "Flash容量 : 64 K字节"}));
  EXPECT_EQ(card.CountOf(kWireErase), 0);
}

// --- Retries -----------------------------------------------------------------------

struct RetryCase {
  const char* name;
  std::map<uint32_t, int> badReads;        // sector -> corrupted read-backs (-1 always)
  std::map<uint32_t, uint32_t> programStatus;
  int32_t result;
  std::map<uint32_t, int> programs;        // sector -> PROGRAM_SECTOR count
  bool errorLine;
  std::vector<int> positions;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public ProgrammingTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, AttemptsAndOutcome) {
  const RetryCase& c = GetParam();
  card.badReads = c.badReads;
  card.programStatus = c.programStatus;
  EXPECT_EQ(engine.ProgramFlash(), c.result);
  for (const auto& [sector, count] : c.programs) {
    EXPECT_EQ(Count(kWireProgram, sector), count) << "sector " << sector;
  }
  const bool hasErrorLine = std::find(reporter.lines.begin(), reporter.lines.end(),
                                      "SPI-Flash 读写错误,此Flash无法使用!") != reporter.lines.end();
  EXPECT_EQ(hasErrorLine, c.errorLine);
  EXPECT_EQ(reporter.positions, c.positions);
  if (c.result != 0) {
    // Stopped before the end: sector 0 is left erased, nothing burnt.
    EXPECT_EQ(card.CountOf(kWireFuse), 0);
    EXPECT_FALSE(card.restarted);
    if (Count(kWireProgram, 0) == 0) {
      EXPECT_TRUE(SectorErased(0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTest,
    ::testing::Values(
        RetryCase{"MatchesAtThirdAttempt", {{2, 2}}, {}, 0, {{1, 1}, {2, 3}, {3, 1}, {0, 1}},
                  false, {20, 40, 60, 80, 100}},
        RetryCase{"NeverMatches", {{2, -1}}, {}, -1, {{2, 4}, {3, 0}, {0, 0}}, true, {20}},
        // Sector 0 inherits the two failed attempts of sector 4.
        RetryCase{"LastSectorThirdAttemptThenSectorZeroTwice", {{4, 2}, {0, 2}}, {}, -1,
                  {{4, 3}, {0, 2}}, true, {20, 40, 60, 80}},
        RetryCase{"LastSectorThirdAttemptThenSectorZeroSecond", {{4, 2}, {0, 1}}, {}, 0,
                  {{4, 3}, {0, 2}}, false, {20, 40, 60, 80, 100}},
        RetryCase{"SectorZeroFourthAttempt", {{0, 3}}, {}, 0, {{0, 4}}, false,
                  {20, 40, 60, 80, 100}},
        // The flashloader's own verify failure is a command failure: no retry.
        RetryCase{"ProgramAnsweredVerifyFailed", {}, {{3, 0x5AA5}}, 0x5AA5, {{3, 1}, {4, 0}},
                  false, {20, 40}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST_F(ProgrammingTest, SectorZeroRetryErasesBeforeProgrammingAgain) {
  card.badReads = {{0, 1}};
  ASSERT_EQ(engine.ProgramFlash(), 0);
  using T = std::pair<uint16_t, uint32_t>;
  const std::vector<T> traffic = FlashTraffic();
  const std::vector<T> tail(traffic.end() - 5, traffic.end());
  EXPECT_EQ(tail, (std::vector<T>{{kWireProgram, 0}, {kWireRead, 0}, {kWireErase, 0},
                                  {kWireProgram, 0}, {kWireRead, 0}}));
}

TEST_F(ProgrammingTest, FuseAndRestartFailuresDoNotChangeTheResult) {
  card.silentCodes = {kWireFuse, kWireSkipDcdOrRestart};
  EXPECT_EQ(engine.ProgramFlash(), 0);
  EXPECT_EQ(reporter.lines.back(), "重启设备!");
  EXPECT_EQ(card.CountOf(kWireSkipDcdOrRestart), 1);
}

TEST_F(ProgrammingTest, EraseFailureEndsTheProcedureWithItsResult) {
  card.silentCodes = {kWireErase};
  EXPECT_EQ(engine.ProgramFlash(), -1);
  EXPECT_EQ(card.CountOf(kWireErase), 1);
  EXPECT_EQ(card.CountOf(kWireProgram), 0);
  EXPECT_EQ(reporter.lines.back(), "写入SPI NorFlash");
}

// --- Unprotecting --------------------------------------------------------------------

struct UnprotectCase {
  const char* name;
  uint8_t register1, register2;
  bool writesTakeEffect;
  int32_t result;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (register, value)
  int reads;
};

void PrintTo(const UnprotectCase& c, std::ostream* os) { *os << c.name; }

class UnprotectTest : public ProgrammingTest, public ::testing::WithParamInterface<UnprotectCase> {};

std::vector<std::pair<uint32_t, uint32_t>> Repeat(std::vector<std::pair<uint32_t, uint32_t>> pass,
                                                  int times) {
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), pass.begin(), pass.end());
  return all;
}

TEST_P(UnprotectTest, Passes) {
  const UnprotectCase& c = GetParam();
  OpenCard();
  card.statusRegisters[0] = c.register1;
  card.statusRegisters[1] = c.register2;
  card.statusWritesTakeEffect = c.writesTakeEffect;
  EXPECT_EQ(engine.UnprotectFlash(), c.result);
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const SeenCommand& command : card.commands) {
    if (command.code == kWireWriteStatus) writes.emplace_back(command.address, command.data);
  }
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(card.CountOf(kWireReadStatus), c.reads);
  // Registers are read in the order 0, 1, 2.
  for (size_t i = 0, k = 0; i < card.commands.size(); ++i) {
    if (card.commands[i].code == kWireReadStatus) {
      EXPECT_EQ(card.commands[i].address, k++ % 3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnprotectTest,
    ::testing::Values(
        UnprotectCase{"NothingToClear", 0x00, 0x02, true, 0, {}, 3},
        UnprotectCase{"BlockProtectAndComplement", 0x1C, 0x42, true, 0, {{0, 0x00}, {1, 0x02}}, 6},
        UnprotectCase{"KeepsBusyAndWriteEnable", 0x1F, 0x02, true, 0, {{0, 0x03}}, 6},
        UnprotectCase{"ComplementOnly", 0x00, 0x40, true, 0, {{1, 0x00}}, 6},
        // The write needs a write enable the flashloader never sends: bounded.
        UnprotectCase{"NeverClears", 0x1C, 0x42, false, -1,
                      Repeat({{0, 0x00}, {1, 0x02}}, kUnprotectMaxPasses),
                      3 * kUnprotectMaxPasses}),
    [](const ::testing::TestParamInfo<UnprotectCase>& info) { return info.param.name; });

TEST_F(ProgrammingTest, UnprotectStopsAtAFailingRead) {
  OpenCard();
  card.silentCodes = {kWireReadStatus};
  EXPECT_EQ(engine.UnprotectFlash(), -1);
  EXPECT_EQ(card.CountOf(kWireReadStatus), 1);
}

TEST_F(ProgrammingTest, ProtectedFlashThatNeverClearsIsStillProgrammed) {
  card.statusRegisters[0] = 0x1C;
  card.statusWritesTakeEffect = false;
  EXPECT_EQ(engine.ProgramFlash(), 0);
  EXPECT_EQ(card.CountOf(kWireReadStatus), 3 * kUnprotectMaxPasses);
}

// --- Log position ----------------------------------------------------------------------

TEST_F(EngineTest, LogPositionCountsUtf16UnitsAndLineEnds) {
  engine.AppendLog("A");
  engine.AppendLog("BC");
  EXPECT_EQ(engine.logPos(), 7);
  engine.AppendLog("写入SPI NorFlash");  // 14 UTF-16 units
  EXPECT_EQ(engine.logPos(), 23);
  engine.AppendLog("\xF0\x9F\x94\x8A");  // one character outside the BMP: a surrogate pair
  EXPECT_EQ(engine.logPos(), 27);
  EXPECT_EQ(reporter.lines.size(), 4u);
}

}  // namespace
}  // namespace talvox::test
