// The service jobs against the in-process virtual card: backup, verify and
// restore of a card's flash, from boot-ROM mode and from flashloader mode,
// with a card that stops answering and an image that does not fit.
#include <gtest/gtest.h>

#include <algorithm>

#include "card/virtual_card.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

constexpr uint32_t kCapacity = 8 * 1024 * 1024;
constexpr uint32_t kPayloadSize = 20000;  // 7 sectors of image
constexpr uint32_t kSectors = 7;

struct Rig {
  explicit Rig(const VirtualCardConfig& config) : card(layer.AddCard(config)) {}
  VirtualClock clock;
  VirtualCardLayer layer{clock};
  VirtualCard& card;
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
};

// Commands the flashloader received (RESTART shares its code with the boot
// ROM's SKIP_DCD_HEADER).
size_t CountCommands(const CardCounters& counters, uint16_t code) {
  return static_cast<size_t>(
      std::count_if(counters.commands.begin(), counters.commands.end(), [code](const CardCommandRecord& r) {
        return r.code == code && r.mode == CardMode::Flashloader;
      }));
}

class ServiceJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = std::make_unique<FirmwarePackage>(MakePackage(FirmwareLikeBytes(kPayloadSize, 0x5E)));
    ASSERT_EQ(BuildFlashImage(package_.get(), kCapacity, &image_), 0);
    ASSERT_EQ(image_.sectorCount, kSectors);
    flashloader_ = FlashloaderProgram(3000);
  }

  std::unique_ptr<Rig> MakeRig(CardStartMode mode, const std::vector<std::string>& faults = {},
                               uint16_t flashId = 0x16EF) {
    VirtualCardConfig config;
    config.startMode = mode;
    config.flashId = flashId;
    for (const std::string& text : faults) {
      CardFault fault;
      std::string error;
      EXPECT_TRUE(ParseCardFault(text, &fault, &error)) << error;
      config.faults.push_back(fault);
    }
    auto rig = std::make_unique<Rig>(config);
    rig->engine.SetPackage(package_.get());
    rig->engine.SetFlashloaderContainer(PackCZip(flashloader_.data(), flashloader_.size()));
    return rig;
  }

  // The card as an update leaves it, plus older bytes behind the image, so
  // that the default range and the whole flash differ.
  void WriteKnownFlash(VirtualCard& card) {
    card.WriteFlash(0, std::vector<uint8_t>(image_.buffer.begin(),
                                            image_.buffer.begin() + kSectors * kSectorSize));
    card.WriteFlash(kSectors * kSectorSize, FirmwareLikeBytes(3 * kSectorSize + 100, 0x01D));
  }

  std::unique_ptr<FirmwarePackage> package_;
  FlashImage image_;
  std::vector<uint8_t> flashloader_;
};

TEST_F(ServiceJobTest, BackupEqualsTheFlashByteForByte) {
  const struct {
    CardStartMode mode;
    bool whole;
    bool header;  // the card holds a valid boot header
    size_t bytes;
  } cases[] = {
      {CardStartMode::Flashloader, false, true, kSectors * kSectorSize},
      {CardStartMode::BootRom, false, true, kSectors * kSectorSize},
      {CardStartMode::Flashloader, true, true, kCapacity},
      {CardStartMode::BootRom, true, true, kCapacity},
      // Without a boot header nothing tells what is in use: all of it.
      {CardStartMode::Flashloader, false, false, kCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " whole " << c.whole
                                    << " header " << c.header);
    auto rig = MakeRig(c.mode);
    WriteKnownFlash(rig->card);
    if (!c.header) rig->card.WriteFlash(0x1000, std::vector<uint8_t>(4, 0x00));
    std::vector<uint8_t> flash;
    ASSERT_EQ(rig->engine.RunBackupJob(c.whole, true, &flash), 0);
    ASSERT_EQ(flash.size(), c.bytes);
    EXPECT_TRUE(flash == rig->card.ReadFlash(0, c.bytes));
    EXPECT_EQ(rig->reporter.positions.back(), 100);
    EXPECT_EQ(rig->reporter.lines.back(), "重启设备!");
    // A read, nothing else: no erase, program, status write or fuse.
    const CardCounters counters = rig->card.counters();
    EXPECT_TRUE(counters.sectorErases.empty());
    EXPECT_TRUE(counters.sectorPrograms.empty());
    EXPECT_EQ(CountCommands(counters, WRITE_STATUS_REGISTER), 0u);
    EXPECT_EQ(CountCommands(counters, PROGRAM_FUSE), 0u);
    EXPECT_EQ(CountCommands(counters, READ_FLASH), c.bytes / kSectorSize);
    EXPECT_EQ(rig->engine.device(), nullptr);
  }
}

TEST_F(ServiceJobTest, BackupThatStopsHalfwayHandsOutNothing) {
  auto rig = MakeRig(CardStartMode::Flashloader, {"no-answer@READ_FLASH#5"});
  WriteKnownFlash(rig->card);
  std::vector<uint8_t> flash(10, 0);
  EXPECT_EQ(rig->engine.RunBackupJob(false, true, &flash), -1);
  EXPECT_TRUE(flash.empty());
  EXPECT_NE(rig->reporter.lines.back(), "重启设备!");
}

TEST_F(ServiceJobTest, NoRestartLeavesTheFlashloaderRunning) {
  auto rig = MakeRig(CardStartMode::BootRom);
  WriteKnownFlash(rig->card);
  std::vector<uint8_t> flash;
  ASSERT_EQ(rig->engine.RunBackupJob(false, false, &flash), 0);
  EXPECT_EQ(CountCommands(rig->card.counters(), RESTART), 0u);
  rig->clock.SleepMs(1000);
  EXPECT_EQ(rig->card.mode(), CardMode::Flashloader);
  // The next job finds it there and skips the boot-ROM stage.
  rig->reporter.lines.clear();
  VerifyOutcome outcome;
  ASSERT_EQ(rig->engine.RunVerifyJob(true, &outcome), 0);
  EXPECT_EQ(rig->reporter.lines.front(), "Flash ID = 0x16EF");
}

TEST_F(ServiceJobTest, VerifyComparesWithTheUpdatesImageWithoutWriting) {
  const struct {
    const char* name;
    bool write;        // the card holds the image
    int64_t changeAt;  // one byte changed there, -1 none
    bool match;
    int64_t firstDifference;
  } cases[] = {
      {"equal", true, -1, true, -1},
      {"one byte of sector 5", true, 5 * kSectorSize + 123, false, 5 * kSectorSize + 123},
      {"blank card", false, -1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = MakeRig(CardStartMode::BootRom);
    if (c.write) WriteKnownFlash(rig->card);
    if (c.changeAt >= 0) {
      const uint32_t at = static_cast<uint32_t>(c.changeAt);
      rig->card.WriteFlash(at, {static_cast<uint8_t>(rig->card.ReadFlash(at, 1)[0] ^ 0x40)});
    }
    VerifyOutcome outcome;
    ASSERT_EQ(rig->engine.RunVerifyJob(true, &outcome), 0);
    EXPECT_EQ(outcome.match, c.match);
    EXPECT_EQ(outcome.firstDifference, c.firstDifference);
    EXPECT_EQ(outcome.sectors, kSectors);
    const CardCounters counters = rig->card.counters();
    EXPECT_TRUE(counters.sectorErases.empty());
    EXPECT_TRUE(counters.sectorPrograms.empty());
    EXPECT_EQ(CountCommands(counters, PROGRAM_FUSE), 0u);
    EXPECT_EQ(CountCommands(counters, WRITE_STATUS_REGISTER), 0u);
    EXPECT_EQ(CountCommands(counters, RESTART), 1u);
  }
}

TEST_F(ServiceJobTest, RestoreBringsBackWhatAnUpdateChanged) {
  auto rig = MakeRig(CardStartMode::Flashloader);
  // An older firmware, longer than the new one.
  const std::vector<uint8_t> old = FirmwareLikeBytes(12 * kSectorSize, 0x01D);
  rig->card.WriteFlash(0, old);
  std::vector<uint8_t> backup;
  ASSERT_EQ(rig->engine.RunBackupJob(false, false, &backup), 0);
  ASSERT_EQ(backup.size(), kCapacity);  // no boot header on the old flash
  backup.resize(12 * kSectorSize);      // what the technician keeps

  ASSERT_EQ(rig->engine.RunUpdateJob(), 0);
  ASSERT_NE(rig->card.ReadFlash(0, old.size()), old);
  // The card boots the new firmware; the technician switches it back into
  // the boot ROM ("检测").
  rig->clock.SleepMs(1000);
  ASSERT_EQ(rig->card.mode(), CardMode::Running);
  std::vector<uint8_t> descriptor;
  rig->card.GetStringDescriptor(kModeSwitchStringIndex, 0x0409, 255, &descriptor);
  rig->clock.SleepMs(1000);
  const uint32_t fuse = rig->card.Fuse(kCardBootFuseWord);
  const size_t fusesBefore = CountCommands(rig->card.counters(), PROGRAM_FUSE);
  const size_t commandsBefore = rig->card.counters().commands.size();

  rig->reporter.lines.clear();
  ASSERT_EQ(rig->engine.RunRestoreJob(backup, true), 0);
  EXPECT_EQ(rig->card.ReadFlash(0, old.size()), old);
  EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), fuse);
  const CardCounters counters = rig->card.counters();
  EXPECT_EQ(CountCommands(counters, PROGRAM_FUSE), fusesBefore);
  EXPECT_EQ(rig->reporter.lines.back(), "重启设备!");

  // The update's order: sector 0 erased first and programmed last.
  std::vector<CardCommandRecord> restore(counters.commands.begin() + static_cast<std::ptrdiff_t>(commandsBefore),
                                         counters.commands.end());
  auto first = std::find_if(restore.begin(), restore.end(),
                            [](const CardCommandRecord& r) { return r.code == ERASE_SECTOR; });
  ASSERT_NE(first, restore.end());
  EXPECT_EQ(first->address, 0u);
  auto lastProgram = std::find_if(restore.rbegin(), restore.rend(),
                                  [](const CardCommandRecord& r) { return r.code == PROGRAM_SECTOR; });
  ASSERT_NE(lastProgram, restore.rend());
  EXPECT_EQ(lastProgram->address, 0u);
  // Every sector read back once.
  EXPECT_EQ(std::count_if(restore.begin(), restore.end(),
                          [](const CardCommandRecord& r) { return r.code == READ_FLASH; }),
            12);
}

TEST_F(ServiceJobTest, RestoreRetriesASectorAsTheUpdateDoes) {
  auto rig = MakeRig(CardStartMode::Flashloader, {"bad-sector@0x3000:3"});
  const std::vector<uint8_t> image = FirmwareLikeBytes(6 * kSectorSize, 0x77);
  ASSERT_EQ(rig->engine.RunRestoreJob(image, false), 0);
  EXPECT_EQ(rig->card.ReadFlash(0, image.size()), image);
  EXPECT_EQ(rig->card.counters().sectorPrograms[0x3000], 3u);

  auto broken = MakeRig(CardStartMode::Flashloader, {"bad-sector@0x3000"});
  EXPECT_EQ(broken->engine.RunRestoreJob(image, false), -1);
  EXPECT_EQ(broken->reporter.lines.back(), "SPI-Flash 读写错误,此Flash无法使用!");
  EXPECT_EQ(broken->card.counters().sectorPrograms[0x3000], 4u);
}

TEST_F(ServiceJobTest, ImageThatDoesNotFitIsRefusedBeforeAnythingChanges) {
  // 64 KB flash, protection bits set: not even the status registers change.
  auto rig = MakeRig(CardStartMode::Flashloader, {}, 0x05EF);
  rig->card.SetStatusRegister(0, 0x1C);
  rig->card.WriteFlash(0, std::vector<uint8_t>(kSectorSize, 0x33));
  EXPECT_EQ(rig->engine.RunRestoreJob(std::vector<uint8_t>(65536 + kSectorSize, 0), true),
            kImageTooLarge);
  const CardCounters counters = rig->card.counters();
  EXPECT_TRUE(counters.sectorErases.empty());
  EXPECT_EQ(CountCommands(counters, WRITE_STATUS_REGISTER), 0u);
  EXPECT_EQ(rig->card.StatusRegister(0), 0x1C);
  EXPECT_EQ(rig->reporter.lines.back(), "映像大小超出Flash容量!");

  // Not whole sectors, or nothing: refused before the card is looked at.
  for (size_t size : {size_t{0}, size_t{kSectorSize + 1}}) {
    auto untouched = MakeRig(CardStartMode::Flashloader);
    EXPECT_EQ(untouched->engine.RunRestoreJob(std::vector<uint8_t>(size, 0), true), -1);
    EXPECT_TRUE(untouched->card.counters().commands.empty());
  }
}

TEST_F(ServiceJobTest, WithoutACardEveryJobSaysSo) {
  auto rig = MakeRig(CardStartMode::Running);
  std::vector<uint8_t> flash;
  VerifyOutcome outcome;
  EXPECT_EQ(rig->engine.RunBackupJob(false, true, &flash), kResultNoCard);
  EXPECT_EQ(rig->engine.RunVerifyJob(true, &outcome), kResultNoCard);
  EXPECT_EQ(rig->engine.RunRestoreJob(std::vector<uint8_t>(kSectorSize, 0), true), kResultNoCard);
}

}  // namespace
}  // namespace talvox::test
