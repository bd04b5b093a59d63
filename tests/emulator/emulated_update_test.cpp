// Whole updates in which the card runs the flashloader image the tool
// downloaded, instruction by instruction: after the jump, every report goes
// through the emulated USB controller to our firmware, which drives the
// emulated FlexSPI controller in front of the card's SPI NOR model and the
// emulated fuse controller.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/virtual/emulator/flashloader_emulator.h"
#include "device/virtual/virtual_card.h"
#include "device/virtual/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/czip.h"
#include "package/pack/pack.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"
#include "../engine/engine_fixture.h"

namespace talvox::test {
namespace {

constexpr uint32_t kPayloadSize = 20000;  // 5 payload sectors + 2 header sectors
constexpr uint32_t kSectors = 7;

struct Rig {
  explicit Rig(VirtualCardConfig config) : card(layer.AddCard(WithEmulator(std::move(config), this))) {}
  static VirtualCardConfig WithEmulator(VirtualCardConfig config, Rig* rig) {
    config.emulator = [rig](const CardCpuContext& context, std::string* error)
        -> std::unique_ptr<CardFlashloaderCpu> {
      auto cpu = FlashloaderEmulator::Start(context, error);
      rig->cpu = cpu.get();
      ++rig->starts;
      return cpu;
    };
    return config;
  }
  VirtualClock clock;
  VirtualCardLayer layer{clock};
  FlashloaderEmulator* cpu = nullptr;  // owned by the card while it runs
  int starts = 0;
  std::vector<std::string> events;  // the card's lines about the emulated flashloader
  VirtualCard& card;
  RecordingReporter reporter;
  CUSBUpdateThread engine{layer, reporter, clock};
};

class EmulatedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadFileBytes(TALVOX_FLASHLOADER_BIN);
    ASSERT_FALSE(image_.empty());
    payload_ = FirmwareLikeBytes(kPayloadSize, 0xE3E);
    package_ = std::make_unique<FirmwarePackage>(MakePackage(payload_));
    ASSERT_EQ(BuildFlashImage(package_.get(), 8 * 1024 * 1024, &expected_), 0);
  }

  std::unique_ptr<Rig> MakeRig(VirtualCardConfig config = {}) {
    config.name = "emulated";
    config.startMode = CardStartMode::BootRom;
    auto rig = std::make_unique<Rig>(config);
    rig->card.SetEventLog([rig = rig.get()](const std::string& line) {
      if (line.find("emulated") != std::string::npos) rig->events.push_back(line);
    });
    rig->engine.SetPackage(package_.get());
    rig->engine.SetFlashloaderContainer(PackCZip(image_.data(), image_.size()));
    return rig;
  }

  std::vector<uint8_t> image_;
  std::vector<uint8_t> payload_;
  std::unique_ptr<FirmwarePackage> package_;
  FlashImage expected_;
};

TEST_F(EmulatedUpdate, FromBootRomToARestartedBootableCard) {
  auto rig = MakeRig();
  ASSERT_EQ(rig->engine.RunUpdateJob(), 0) << ::testing::PrintToString(rig->events);
  EXPECT_EQ(rig->starts, 1);
  EXPECT_EQ(rig->reporter.lines,
            (std::vector<std::string>{"切换MCU的USB状态", "Flash ID = 0x16EF", "Flash容量 : 8 M字节",
                                      "写入SPI NorFlash", "重启设备!"}));
  for (uint32_t s = 0; s < kSectors; ++s) {
    const std::vector<uint8_t> sector = rig->card.ReadSector(s);
    ASSERT_TRUE(std::equal(sector.begin(), sector.end(), expected_.buffer.begin() + s * kCardSectorSize))
        << "sector " << s;
  }
  EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), kCardBootFuseBit);
  rig->clock.SleepMs(1000);
  EXPECT_EQ(rig->card.mode(), CardMode::Running);  // the chip reset and booted its new firmware
}

}  // namespace
}  // namespace talvox::test
