// Which card a job works on when several are present: the card that the first
// probe found is the job's card, through the boot-ROM stage, the wait for the
// flashloader and the flash work, whatever other card answers meanwhile.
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

constexpr uint32_t kPayloadSize = 20000;  // 7 sectors of image
constexpr uint32_t kSectors = 7;

// The same cards through a layer that cannot tell ports (as a host whose
// stack does not say where an interface hangs).
class PortlessLayer : public DeviceLayer {
 public:
  explicit PortlessLayer(DeviceLayer& inner) : inner_(inner) {}
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    return inner_.EnumerateHidInterfaces(paths);
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    return inner_.OpenHidInterface(path);
  }

 private:
  DeviceLayer& inner_;
};

enum class Job { Update, Backup, Verify, Restore };

struct Case {
  const char* name;
  Job job;
  CardStartMode other;  // the second card's mode
  bool ports;           // the layer tells ports
  int32_t result;
};

class CardChoiceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    package_ = std::make_unique<FirmwarePackage>(MakePackage(FirmwareLikeBytes(kPayloadSize, 0xC0)));
    ASSERT_EQ(BuildFlashImage(package_.get(), 8 * 1024 * 1024, &image_), 0);
    ASSERT_EQ(image_.sectorCount, kSectors);
  }

  int32_t Run(Job job, CUSBUpdateThread& engine) {
    std::vector<uint8_t> flash;
    VerifyOutcome outcome;
    switch (job) {
      case Job::Update: return engine.RunUpdateJob();
      case Job::Backup: return engine.RunBackupJob(false, true, &flash);
      case Job::Verify: return engine.RunVerifyJob(true, &outcome);
      case Job::Restore:
        return engine.RunRestoreJob(
            std::vector<uint8_t>(image_.buffer.begin(), image_.buffer.begin() + kSectors * kSectorSize),
            true);
    }
    return 1;
  }

  std::unique_ptr<FirmwarePackage> package_;
  FlashImage image_;
};

// Card A is found first, in boot-ROM mode, and is off the bus for 2 s after
// the jump; card B answers all the while, in the mode the case gives it. A
// job takes A and only A; B never gets a single report, not even a probe.
TEST_P(CardChoiceTest, TheJobStaysWithTheCardItChose) {
  const Case& c = GetParam();
  VirtualClock clock;
  VirtualCardLayer cards{clock};
  VirtualCardConfig a;
  a.name = "a";
  a.port = "1-2.1";
  a.startMode = CardStartMode::BootRom;
  a.reenumerateMs = 2000;
  VirtualCardConfig b;
  b.name = "b";
  b.port = "1-2.2";
  b.startMode = c.other;
  VirtualCard& cardA = cards.AddCard(a);
  VirtualCard& cardB = cards.AddCard(b);
  PortlessLayer portless{cards};
  DeviceLayer& layer = c.ports ? static_cast<DeviceLayer&>(cards) : portless;

  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
  const std::vector<uint8_t> flashloader = FlashloaderProgram(3000);
  engine.SetFlashloaderContainer(PackCZip(flashloader.data(), flashloader.size()));
  engine.SetPackage(package_.get());

  EXPECT_EQ(Run(c.job, engine), c.result);
  EXPECT_EQ(cardB.counters().outputReports, 0u);
  const std::string chosen = std::string("virtual:a @ ") + (c.ports ? "1-2.1" : "");
  EXPECT_EQ(reporter.chosen, std::vector<std::string>{chosen});
  if (c.result != 0) return;
  // A went all the way and was restarted: it was the card the flash work
  // talked to.
  const CardCounters counters = cardA.counters();
  EXPECT_TRUE(std::any_of(counters.commands.begin(), counters.commands.end(),
                          [](const CardCommandRecord& r) { return r.mode == CardMode::Flashloader; }));
  if (c.job == Job::Update || c.job == Job::Restore) {
    EXPECT_EQ(cardA.ReadFlash(0, kSectors * kSectorSize),
              std::vector<uint8_t>(image_.buffer.begin(), image_.buffer.begin() + kSectors * kSectorSize));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CardChoiceTest,
    ::testing::Values(
        Case{"UpdateBesideAFlashloader", Job::Update, CardStartMode::Flashloader, true, 0},
        Case{"BackupBesideAFlashloader", Job::Backup, CardStartMode::Flashloader, true, 0},
        Case{"VerifyBesideAFlashloader", Job::Verify, CardStartMode::Flashloader, true, 0},
        Case{"RestoreBesideAFlashloader", Job::Restore, CardStartMode::Flashloader, true, 0},
        Case{"UpdateBesideABootRom", Job::Update, CardStartMode::BootRom, true, 0},
        // Without ports the job cannot tell its card from the other one when
        // a flashloader shows up: it does not guess, and the wait runs out.
        Case{"UpdateWithoutPortsBesideAFlashloader", Job::Update, CardStartMode::Flashloader, false,
             kResultFlashloaderTimeout}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Alone on a layer that cannot tell ports, the card is found again after the
// jump, as it always was.
TEST(CardChoice, AloneWithoutPortsTheCardIsFoundAgain) {
  VirtualClock clock;
  VirtualCardLayer cards{clock};
  VirtualCardConfig a;
  a.startMode = CardStartMode::BootRom;
  VirtualCard& card = cards.AddCard(a);
  PortlessLayer layer{cards};
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
  const std::vector<uint8_t> flashloader = FlashloaderProgram(3000);
  engine.SetFlashloaderContainer(PackCZip(flashloader.data(), flashloader.size()));
  auto package = std::make_unique<FirmwarePackage>(MakePackage(FirmwareLikeBytes(kPayloadSize, 0xC1)));
  engine.SetPackage(package.get());
  EXPECT_EQ(engine.RunUpdateJob(), 0);
  EXPECT_EQ(card.Fuse(kCardBootFuseWord) & kCardBootFuseBit, kCardBootFuseBit);
}

}  // namespace
}  // namespace talvox::test
