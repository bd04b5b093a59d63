// Whole update jobs against the virtual card: from the boot ROM through the
// flashloader to a card that boots its new firmware, and the same job with the
// card misbehaving in each way it can, followed by a clean re-run that must
// restore the card.
#include <gtest/gtest.h>

#include "card/virtual_card.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t kPayloadSize = 20000;  // n = 5 + 2 = 7 sectors
constexpr uint32_t kSectors = 7;
constexpr uint32_t kOldImageSectors = 16;  // what the card held before
constexpr uint8_t kOldByte = 0x33;

const Lines kWriting = {"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)", "Flash ID = 0x16EF",
                        "Flash容量 : 8 M字节", "写入SPI NorFlash"};

Lines Plus(Lines lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

bool AllBytes(const std::vector<uint8_t>& bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

// One host with one virtual card and an engine, all on one virtual clock.
struct Rig {
  explicit Rig(const VirtualCardConfig& config) : card(layer.AddCard(config)) {}
  VirtualClock clock;
  VirtualCardLayer layer{clock};
  VirtualCard& card;
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = FirmwareLikeBytes(kPayloadSize, 0xE2E);
    package_ = std::make_unique<FirmwarePackage>(MakePackage(payload_));
    flashloader_ = FlashloaderProgram(3000);
    ASSERT_EQ(BuildFlashImage(package_.get(), 8 * 1024 * 1024, &expected_), 0);
    ASSERT_EQ(expected_.sectorCount, kSectors);
  }

  VirtualCardConfig Config(const std::vector<std::string>& faults = {}) {
    VirtualCardConfig config;
    config.name = "talvox";
    config.startMode = CardStartMode::BootRom;
    config.flashId = 0x16EF;
    for (const std::string& text : faults) {
      CardFault fault;
      std::string error;
      EXPECT_TRUE(ParseCardFault(text, &fault, &error)) << text << ": " << error;
      config.faults.push_back(fault);
    }
    return config;
  }

  std::unique_ptr<Rig> MakeRig(const VirtualCardConfig& config) {
    auto rig = std::make_unique<Rig>(config);
    // An older firmware, larger than the new one, so that what the update
    // must not touch is visible.
    rig->card.WriteFlash(0, std::vector<uint8_t>(kOldImageSectors * kCardSectorSize, kOldByte));
    rig->engine.SetPackage(package_.get());
    rig->engine.SetFlashloaderContainer(PackCZip(flashloader_.data(), flashloader_.size()));
    return rig;
  }

  // The card holds the new image in sectors 0..n-1, the old bytes behind them,
  // the boot fuse, and boots the new firmware once it is back on the bus.
  void ExpectUpdated(Rig& rig) {
    for (uint32_t s = 0; s < kSectors; ++s) {
      const std::vector<uint8_t> sector = rig.card.ReadSector(s);
      ASSERT_TRUE(std::equal(sector.begin(), sector.end(),
                             expected_.buffer.begin() + s * kCardSectorSize))
          << "sector " << s;
    }
    EXPECT_TRUE(AllBytes(rig.card.ReadFlash(kSectors * kCardSectorSize,
                                            (kOldImageSectors - kSectors) * kCardSectorSize),
                         kOldByte));
    EXPECT_EQ(rig.card.Fuse(kCardBootFuseWord) & kCardBootFuseBit, kCardBootFuseBit);
    rig.clock.SleepMs(1000);  // re-enumeration after the restart
    EXPECT_EQ(rig.card.mode(), CardMode::Running);
    EXPECT_TRUE(rig.card.IsFlashBootable());
  }

  std::vector<uint8_t> payload_;
  std::unique_ptr<FirmwarePackage> package_;
  std::vector<uint8_t> flashloader_;
  FlashImage expected_;
};

TEST_F(EndToEndTest, BootRomToRestartLeavesABootableCard) {
  auto rig = MakeRig(Config());
  ASSERT_EQ(rig->engine.RunUpdateJob(), 0);

  EXPECT_EQ(rig->reporter.lines, Plus(kWriting, {"重启设备!"}));
  EXPECT_EQ(rig->reporter.positions, (std::vector<int>{14, 28, 42, 57, 71, 85, 100}));

  // The flash, field by field where the boot ROM will look.
  const std::vector<uint8_t> head = rig->card.ReadFlash(0, 0x2000);
  EXPECT_EQ(Le32(head, 0x000), 0x42464346u);  // "FCFB"
  EXPECT_EQ(Le32(head, 0x050), 0x00800000u);  // 8 MB
  EXPECT_EQ(Le32(head, 0x080), 0x0818040Bu);  // fast read sequence
  EXPECT_EQ(Le32(head, 0x1C4), 4096u);
  EXPECT_TRUE(AllBytes(std::vector<uint8_t>(head.begin() + 0x200, head.begin() + 0x1000), 0xFF));
  EXPECT_EQ(Le32(head, 0x1000), 0x412000D1u);
  EXPECT_EQ(Le32(head, 0x1004), 0x2000u);
  EXPECT_EQ(Le32(head, 0x1024), kSectors * 4096);
  EXPECT_TRUE(AllBytes(std::vector<uint8_t>(head.begin() + 0x102C, head.end()), 0xFF));
  EXPECT_EQ(rig->card.ReadFlash(0x2000, kPayloadSize), payload_);
  EXPECT_TRUE(AllBytes(rig->card.ReadFlash(0x2000 + kPayloadSize,
                                           kSectors * 4096 - 0x2000 - kPayloadSize),
                       0xFF));

  // Only the image's sectors were erased, each once.
  const CardCounters counters = rig->card.counters();
  ASSERT_EQ(counters.sectorErases.size(), kSectors);
  for (const auto& [address, erases] : counters.sectorErases) {
    EXPECT_LT(address, kSectors * 4096);
    EXPECT_EQ(erases, 1u);
  }
  ExpectUpdated(*rig);
}

TEST_F(EndToEndTest, BootRomStageStartsTheFlashloaderFromItsIvt) {
  auto rig = MakeRig(Config());
  ASSERT_EQ(rig->engine.ProbeDeviceMode(), ModeBootRom);
  ASSERT_EQ(rig->engine.LoadFlashloader(), 0);
  EXPECT_EQ(rig->engine.device(), nullptr);

  const std::vector<uint8_t> ivt = rig->card.ReadRam(0x20000400, 44);
  EXPECT_EQ(Le32(ivt, 0), 0x402000D1u);
  EXPECT_EQ(Le32(ivt, 4), 0x20002415u);
  EXPECT_EQ(Le32(ivt, 0x24), flashloader_.size() + 8192);
  EXPECT_EQ(rig->card.ReadRam(0x20002000, flashloader_.size()), flashloader_);

  EXPECT_EQ(rig->engine.ProbeDeviceMode(), ModeNone);  // re-enumerating
  rig->clock.SleepMs(kFlashloaderProbeIntervalMs);
  EXPECT_EQ(rig->engine.ProbeDeviceMode(), ModeFlashloader);
}

TEST_F(EndToEndTest, ProtectedFlashIsUnprotectedFirst) {
  VirtualCardConfig config = Config();
  config.statusRegisters[0] = 0x1C;  // whole array protected
  config.statusRegisters[1] = 0x42;
  auto rig = MakeRig(config);
  ASSERT_EQ(rig->engine.RunUpdateJob(), 0);
  EXPECT_EQ(rig->card.StatusRegister(0), 0x00);
  EXPECT_EQ(rig->card.StatusRegister(1), 0x02);  // quad enable kept
  ExpectUpdated(*rig);
}

TEST_F(EndToEndTest, FlashThatIgnoresStatusWritesEndsInTheVerifyError) {
  VirtualCardConfig config = Config();
  config.statusRegisters[0] = 0x1C;
  config.statusWriteNeedsWriteEnable = true;
  auto rig = MakeRig(config);
  // The protected sectors cannot be written; the flashloader's own check
  // reports it for the first one.
  EXPECT_EQ(rig->engine.RunUpdateJob(), static_cast<int32_t>(kFlashloaderVerifyFailed));
  EXPECT_EQ(rig->reporter.lines, kWriting);
}

TEST_F(EndToEndTest, WorkerThreadRunsTheJob) {
  auto rig = MakeRig(Config());
  std::vector<int32_t> results;
  rig->engine.Start([&](int32_t result) { results.push_back(result); });
  rig->engine.PostUpdateStart();
  rig->engine.Quit();
  EXPECT_EQ(results, (std::vector<int32_t>{0}));
  ExpectUpdated(*rig);
}

// --- Fault matrix -------------------------------------------------------------------

enum class After {
  Untouched,      // no erase: the old image is intact
  Sector0Erased,  // stopped while writing: sector 0 blank, nothing beyond n touched
  Updated,        // the fault did not stop the update
};

struct FaultRow {
  const char* name;
  std::vector<std::string> faults;
  uint16_t flashId;
  int32_t result;
  Lines lines;
  After after;
  bool rerunRestores;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultMatrixTest : public EndToEndTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultMatrixTest, ResultLogAndCardState) {
  const FaultRow& row = GetParam();
  VirtualCardConfig config = Config(row.faults);
  config.flashId = row.flashId;
  auto rig = MakeRig(config);

  EXPECT_EQ(rig->engine.RunUpdateJob(), row.result);
  EXPECT_EQ(rig->reporter.lines, row.lines);
  EXPECT_EQ(rig->engine.device(), nullptr);

  const CardCounters counters = rig->card.counters();
  switch (row.after) {
    case After::Untouched:
      EXPECT_TRUE(counters.sectorErases.empty());
      EXPECT_TRUE(AllBytes(rig->card.ReadFlash(0, kOldImageSectors * kCardSectorSize), kOldByte));
      EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), 0u);
      break;
    case After::Sector0Erased:
      EXPECT_TRUE(AllBytes(rig->card.ReadSector(0), 0xFF));
      for (const auto& [address, erases] : counters.sectorErases) {
        EXPECT_LT(address, kSectors * kCardSectorSize);
      }
      EXPECT_TRUE(AllBytes(rig->card.ReadFlash(kSectors * kCardSectorSize,
                                               (kOldImageSectors - kSectors) * kCardSectorSize),
                           kOldByte));
      EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), 0u);
      EXPECT_FALSE(rig->card.IsFlashBootable());
      break;
    case After::Updated:
      ExpectUpdated(*rig);
      break;
  }
  if (!row.rerunRestores) return;

  // The same card, fault gone, in whatever mode the failed job left it (a card
  // that left the bus is powered up again).
  VirtualCardConfig clean = Config();
  const CardMode left = rig->card.mode();
  clean.startMode = left == CardMode::Flashloader ? CardStartMode::Flashloader
                    : left == CardMode::BootRom   ? CardStartMode::BootRom
                                                  : CardStartMode::PowerOn;
  auto rerun = MakeRig(clean);
  rerun->card.WriteFlash(0, rig->card.ReadFlash(0, 2 * kOldImageSectors * kCardSectorSize));
  rerun->card.SetFuse(kCardBootFuseWord, rig->card.Fuse(kCardBootFuseWord));
  if (clean.startMode == CardStartMode::PowerOn) rerun->card.PowerCycle();
  ASSERT_TRUE(rerun->card.IsHidPresent());
  ASSERT_EQ(rerun->engine.RunUpdateJob(), 0);
  EXPECT_EQ(rerun->reporter.lines.front(),
            left == CardMode::Flashloader ? "Flash ID = 0x16EF" : "切换MCU的USB状态");
  ExpectUpdated(*rerun);
}

const Lines kSwitchOnly = {"切换MCU的USB状态"};
// The boot-ROM stage passed; the flashloader then failed before writing.
const Lines kSwitchAndWait = {"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)"};
const std::string kVerifyError = "SPI-Flash 读写错误,此Flash无法使用!";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrixTest,
    ::testing::Values(
        // Transport faults in the boot ROM: nothing reaches the flash.
        FaultRow{"RomStatusNeverComes", {"no-answer@ERROR_STATUS"}, 0x16EF, -1, kSwitchOnly,
                 After::Untouched, true},
        FaultRow{"RomWrongReportId", {"wrong-id@ERROR_STATUS"}, 0x16EF, -1, kSwitchOnly,
                 After::Untouched, true},
        FaultRow{"RomShortReport", {"short@SKIP_DCD_HEADER"}, 0x16EF, -1, kSwitchOnly,
                 After::Untouched, true},
        FaultRow{"WriteFileNotAcknowledged", {"wrong-ack@WRITE_FILE"}, 0x16EF, -1, kSwitchOnly,
                 After::Untouched, true},
        FaultRow{"SkipDcdNotAcknowledged", {"wrong-ack@SKIP_DCD_HEADER"}, 0x16EF, -1,
                 kSwitchOnly, After::Untouched, true},
        FaultRow{"JumpNeverAnswered", {"no-answer@JUMP_ADDRESS"}, 0x16EF, -1, kSwitchOnly,
                 After::Untouched, true},
        FaultRow{"UnplugInBootStage", {"unplug@5"}, 0x16EF, -1, kSwitchOnly, After::Untouched,
                 true},
        FaultRow{"FlashloaderNeverComes", {"no-flashloader"}, 0x16EF, kResultFlashloaderTimeout,
                 {"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)", "等待Flashloader超时"}, After::Untouched, true},
        // The flashloader refuses before the image is built.
        FaultRow{"HabClosedAtReadId", {"hab-closed@READ_FLASH_ID"}, 0x16EF, -1, kSwitchAndWait,
                 After::Untouched, true},
        FaultRow{"UnsupportedFlashId", {}, 0xEF16, -1,
                 Plus(kSwitchAndWait, {"Flash ID = 0xEF16", "SPI-Flash不在支持列表中"}),
                 After::Untouched, false},
        // Faults while writing: sector 0 stays erased.
        FaultRow{"ProgramAnswerNeverComes", {"no-answer@PROGRAM_SECTOR#2"}, 0x16EF, -1, kWriting,
                 After::Sector0Erased, true},
        FaultRow{"WrongIdInEraseAnswer", {"wrong-id@ERASE_SECTOR#4"}, 0x16EF, -1, kWriting,
                 After::Sector0Erased, true},
        FaultRow{"SectorNeverVerifies", {"bad-sector@0x3000"}, 0x16EF, -1,
                 Plus(kWriting, {kVerifyError}), After::Sector0Erased, true},
        FaultRow{"FlashloaderVerifyFails", {"stuck-bits@0x4000"}, 0x16EF, 0x5AA5, kWriting,
                 After::Sector0Erased, false},
        FaultRow{"UnplugWhileWriting", {"unplug@40"}, 0x16EF, -1, kWriting, After::Sector0Erased,
                 true},
        // Faults the procedure absorbs.
        // Read-back reports one byte short reach the engine zero-filled to 65
        // bytes, as every host stack hands them over: the comparison finds
        // the lost bytes and the sector is written again.
        FaultRow{"ShortReadBackReport", {"short@READ_FLASH#3"}, 0x16EF, 0,
                 Plus(kWriting, {"重启设备!"}), After::Updated, false},
        FaultRow{"SectorVerifiesAtAttempt3", {"bad-sector@0x3000:3"}, 0x16EF, 0,
                 Plus(kWriting, {"重启设备!"}), After::Updated, false},
        FaultRow{"SectorZeroVerifiesAtAttempt2", {"bad-sector@0x0:2"}, 0x16EF, 0,
                 Plus(kWriting, {"重启设备!"}), After::Updated, false},
        FaultRow{"FuseAnswerLost", {"no-answer@PROGRAM_FUSE"}, 0x16EF, 0,
                 Plus(kWriting, {"重启设备!"}), After::Updated, false},
        // RESTART shares its code with SKIP_DCD_HEADER: its second use.
        FaultRow{"RestartAnswerLost", {"no-answer@RESTART#2"}, 0x16EF, 0,
                 Plus(kWriting, {"重启设备!"}), After::Updated, false}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

TEST_F(EndToEndTest, SectorAttemptsAsTheCardCountsThem) {
  const struct {
    const char* fault;
    uint32_t sector;
    uint32_t programs;
    int32_t result;
  } cases[] = {
      {"bad-sector@0x3000:3", 0x3000, 3, 0},
      {"bad-sector@0x3000", 0x3000, 4, -1},
      // The last sector needs three attempts; sector 0 then has two left.
      {"bad-sector@0x6000:3", 0x6000, 3, 0},
  };
  for (const auto& c : cases) {
    auto rig = MakeRig(Config({c.fault}));
    EXPECT_EQ(rig->engine.RunUpdateJob(), c.result) << c.fault;
    EXPECT_EQ(rig->card.counters().sectorPrograms[c.sector], c.programs) << c.fault;
  }
  // Sector 6 (n - 1) at attempt 3 and sector 0 failing twice: sector 0 is
  // given up after two attempts.
  auto rig = MakeRig(Config({"bad-sector@0x6000:3", "bad-sector@0x0:3"}));
  EXPECT_EQ(rig->engine.RunUpdateJob(), -1);
  EXPECT_EQ(rig->reporter.lines, Plus(kWriting, {kVerifyError}));
  EXPECT_EQ(rig->card.counters().sectorPrograms[0], 2u);
}

}  // namespace
}  // namespace talvox::test
