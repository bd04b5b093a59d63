// Whole updates in which the card runs the flashloader image the tool
// downloaded, instruction by instruction: after the jump, every report goes
// through the emulated USB controller to our firmware, which drives the
// emulated FlexSPI controller in front of the card's SPI NOR model and the
// emulated fuse controller. Each case also runs against the card's built-in
// flashloader model: both must end the same way. The whole update runs from
// each state the boot ROM can leave the chip in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "card/emulator/flashloader_emulator.h"
#include "card/virtual_card.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "support/engine_access.h"
#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

constexpr uint32_t kPayloadSize = 20000;  // 5 payload sectors + 2 header sectors
constexpr uint32_t kSectors = 7;

struct Rig;

// Hands everything to the emulator and keeps what it saw once the card has
// dropped it (after the chip reset).
class RecordedCpu : public CardFlashloaderCpu {
 public:
  RecordedCpu(std::unique_ptr<FlashloaderEmulator> cpu, Rig* rig) : cpu_(std::move(cpu)), rig_(rig) {}
  ~RecordedCpu() override;
  HidAttributes attributes() const override { return cpu_->attributes(); }
  HidCaps caps() const override { return cpu_->caps(); }
  std::string manufacturer() const override { return cpu_->manufacturer(); }
  std::string product() const override { return cpu_->product(); }
  bool SendOutputReport(const uint8_t* r, size_t n) override {
    bool sent = cpu_->SendOutputReport(r, n);
    Record();
    return sent;
  }
  bool TakeInputReport(std::vector<uint8_t>* r) override {
    bool taken = cpu_->TakeInputReport(r);
    Record();
    return taken;
  }
  bool HasInputReport() override { return cpu_->HasInputReport(); }
  bool ResetRequested() const override { return cpu_->ResetRequested(); }
  std::string failure() const override { return cpu_->failure(); }
  double modeledSeconds() const override { return cpu_->modeledSeconds(); }

 private:
  // Also while the card still holds the CPU: a job can end without a reset.
  void Record();
  std::unique_ptr<FlashloaderEmulator> cpu_;
  Rig* rig_;
};

struct Rig {
  Rig(VirtualCardConfig config, bool emulate, FlashloaderEmulatorOptions options)
      : options(options), card(layer.AddCard(Prepare(std::move(config), emulate))) {
    card.SetEventLog([this](const std::string& line) {
      if (line.find("emulated flashloader") != std::string::npos) events.push_back(line);
    });
  }
  VirtualCardConfig Prepare(VirtualCardConfig config, bool emulate) {
    if (!emulate) return config;
    config.emulator = [this](const CardCpuContext& context,
                             std::string* error) -> std::unique_ptr<CardFlashloaderCpu> {
      auto cpu = FlashloaderEmulator::Start(context, options, error);
      if (!cpu) return nullptr;
      ++starts;
      return std::make_unique<RecordedCpu>(std::move(cpu), this);
    };
    return config;
  }
  FlashloaderEmulatorOptions options;
  VirtualClock clock;
  VirtualCardLayer layer{clock};
  int starts = 0;
  std::vector<std::string> events;      // the card's lines about the emulated flashloader
  std::vector<std::string> violations;  // register rules the firmware broke
  FlashloaderEmulatorStats stats;
  VirtualCard& card;
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
};

RecordedCpu::~RecordedCpu() { Record(); }

void RecordedCpu::Record() {
  rig_->violations = cpu_->violations();
  rig_->stats = cpu_->stats();
}

class EmulatedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadFileBytes(TALVOX_FLASHLOADER_BIN);
    ASSERT_FALSE(image_.empty());
    payload_ = FirmwareLikeBytes(kPayloadSize, 0xE3E);
    package_ = std::make_unique<FirmwarePackage>(MakePackage(payload_));
    ASSERT_EQ(BuildFlashImage(package_.get(), 8 * 1024 * 1024, &expected_), 0);
  }

  std::unique_ptr<Rig> MakeRig(VirtualCardConfig config, bool emulate,
                               FlashloaderEmulatorOptions options = {}) {
    config.name = "card";
    config.startMode = CardStartMode::BootRom;
    auto rig = std::make_unique<Rig>(config, emulate, options);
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
  struct Case {
    RomState state;
    bool pll3AtReset;
  };
  const Case cases[] = {{RomState::SerialDownload, false},
                        {RomState::AfterFlashBoot, false},
                        {RomState::WatchdogRunning, false},
                        {RomState::WatchdogsLocked, false},
                        // FlexSPI's clock source started by the flashloader itself.
                        {RomState::SerialDownload, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(RomStateName(c.state)) + (c.pll3AtReset ? ", PLL3 at reset" : ""));
    FlashloaderEmulatorOptions options;
    options.romState = c.state;
    options.pll3AtReset = c.pll3AtReset;
    auto rig = MakeRig({}, true, options);
    const int32_t result = rig->engine.RunUpdateJob();
    EXPECT_EQ(result, 0) << ::testing::PrintToString(rig->events);
    if (result != 0) continue;
    EXPECT_EQ(rig->starts, 1);
    EXPECT_EQ(rig->reporter.lines,
              (std::vector<std::string>{"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)",
 "Flash ID = 0x16EF",
                                        "Flash容量 : 8 M字节", "写入SPI NorFlash", "重启设备!"}));
    for (uint32_t s = 0; s < kSectors; ++s) {
      const std::vector<uint8_t> sector = rig->card.ReadSector(s);
      ASSERT_TRUE(
          std::equal(sector.begin(), sector.end(), expected_.buffer.begin() + s * kCardSectorSize))
          << "sector " << s;
    }
    EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), kCardBootFuseBit);
    rig->clock.SleepMs(1000);
    EXPECT_EQ(rig->card.mode(), CardMode::Running);  // the chip reset and booted its new firmware
    EXPECT_TRUE(rig->violations.empty()) << ::testing::PrintToString(rig->violations);
    EXPECT_EQ(rig->stats.fusePrograms, 1u);
    EXPECT_GT(rig->stats.flexspiCommands, 0u);
  }
}

// The chip's modelled time follows the flash's work: the firmware waits out
// the part's 45 ms for every sector it erases. (With the clocks the boot ROM
// leaves after a failed flash boot the code itself runs fast: the erases are
// most of the time.)
TEST_F(EmulatedUpdate, DeviceTimeCoversTheErases) {
  FlashloaderEmulatorOptions options;
  options.romState = RomState::AfterFlashBoot;
  struct Run {
    uint32_t dirtySectors;
    FlashloaderEmulatorStats stats;
  };
  Run runs[] = {{0, {}}, {kSectors, {}}};
  for (Run& run : runs) {
    SCOPED_TRACE(std::to_string(run.dirtySectors) + " sectors holding old data");
    auto rig = MakeRig({}, true, options);
    for (uint32_t s = 0; s < run.dirtySectors; ++s) {
      rig->card.WriteFlash(s * kCardSectorSize, std::vector<uint8_t>(kCardSectorSize, 0x00));
    }
    ASSERT_EQ(rig->engine.RunUpdateJob(), 0) << ::testing::PrintToString(rig->events);
    EXPECT_TRUE(rig->violations.empty()) << ::testing::PrintToString(rig->violations);
    run.stats = rig->stats;
    EXPECT_GE(run.stats.seconds, run.stats.sectorErases * 45e-3);
  }
  EXPECT_GE(runs[1].stats.sectorErases, kSectors);
}

namespace {
// The card's RAM with `code` at 0x20000100 followed by `words`, started there.
struct Image {
  Image(std::vector<uint16_t> code, std::vector<uint32_t> words) : ram(kCardRamSize, 0) {
    ram.Write(0x100, reinterpret_cast<const uint8_t*>(code.data()), code.size() * 2);
    ram.Write(0x100 + code.size() * 2, reinterpret_cast<const uint8_t*>(words.data()),
              words.size() * 4);
    context.ram = &ram;
    context.entry = kCardRamBase + 0x101;
    context.nor = &nor;
    context.fuses = fuses;
    context.fuseWords = 64;
  }
  std::string Start(RomState state) {
    FlashloaderEmulatorOptions options;
    options.romState = state;
    std::string error;
    EXPECT_EQ(FlashloaderEmulator::Start(context, options, &error), nullptr);
    return error;
  }
  SparseMemory ram;
  SpiNorFlash nor{8u << 20, SpiNorPart{}};
  uint32_t fuses[64] = {};
  CardCpuContext context;
};
}  // namespace

// Only the RAM the default FlexRAM split gives answers: one word past DTCM
// is a bus fault that names the address and the block of code that read it; the last DTCM
// word and OCRAM are fine (the probe then waits on USBSTS for good).
TEST(EmulatedChip, UnmappedAccessIsABusFault) {
  struct Probe {
    uint32_t address;
    bool fault;
  };
  const Probe probes[] = {{0x20020000, true},
                          {0x2001FFFC, false},
                          {0x20200000, false},
                          {0x20240000, true},
                          {0x00020000, true}};
  for (const Probe& p : probes) {
    // ldr r0,[pc,#8]; ldr r1,[r0]; ldr r2,[pc,#8]; 1: ldr r3,[r2]; b 1b; nop
    Image image({0x4802, 0x6801, 0x4A02, 0x6813, 0xE7FD, 0xBF00}, {p.address, 0x402E0144});
    const std::string error = image.Start(RomState::SerialDownload);
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "bus fault: 32-bit read of unmapped address 0x%08X (in the block at PC 0x20000100)", p.address);
    EXPECT_EQ(error.find(expected) != std::string::npos, p.fault) << error;
  }
}

// A firmware that never turns RTWDOG off nor feeds it is reset once the
// modelled time passes its time-out (TOVAL 0x400 LPO counts), and says so.
TEST(EmulatedChip, RunningWatchdogResetsAFirmwareThatIgnoresIt) {
  Image image({0xE7FE}, {});  // b .
  EXPECT_EQ(image.Start(RomState::WatchdogRunning),
            "RTWDOG timed out: the chip reset after 31.250 ms (in the block at PC 0x20000100)");
}

// The probe sees what the firmware enumerated with: the boot ROM's identity
// and the flashloader's mode register answer.
TEST_F(EmulatedUpdate, EnumeratesAsTheProbeExpects) {
  auto rig = MakeRig({}, true);
  ASSERT_EQ(rig->engine.ProbeDeviceMode(), ModeBootRom);
  ASSERT_EQ(rig->engine.LoadFlashloader(), 0);
  rig->clock.SleepMs(kFlashloaderProbeIntervalMs);
  EXPECT_EQ(rig->engine.ProbeDeviceMode(), ModeFlashloader) << ::testing::PrintToString(rig->events);
  EXPECT_EQ(rig->card.hidAttributes().vendorId, 0x1FC9);
  EXPECT_EQ(rig->card.hidAttributes().productId, 0x0130);
  EXPECT_EQ(rig->card.hidAttributes().versionNumber, 0x0001);
  EXPECT_EQ(rig->card.hidCaps().outputReportByteLength, 1025);
  EXPECT_EQ(rig->card.hidCaps().inputReportByteLength, 65);
  EXPECT_EQ(rig->card.manufacturerString(), "NXP      SemiConductors Inc ");
  EXPECT_EQ(rig->card.productString(), "SE Blank RT Family ");
}

// The bring-up image goes through the whole job, fuse command included, and
// leaves the fuse as it was.
TEST_F(EmulatedUpdate, FuseDryRunBurnsNothing) {
  image_ = ReadFileBytes(TALVOX_DRY_RUN_FLASHLOADER_BIN);
  ASSERT_FALSE(image_.empty());
  auto rig = MakeRig({}, true);
  ASSERT_EQ(rig->engine.RunUpdateJob(), 0) << ::testing::PrintToString(rig->events);
  EXPECT_EQ(rig->card.Fuse(kCardBootFuseWord), 0u);
  EXPECT_EQ(rig->stats.fusePrograms, 0u);
  EXPECT_TRUE(rig->violations.empty()) << ::testing::PrintToString(rig->violations);
  rig->clock.SleepMs(1000);
  EXPECT_EQ(rig->card.mode(), CardMode::BootRom);  // not bootable without the fuse
}

// The same card, modelled and emulated: same result, same log, same flash
// protection afterwards.
TEST_F(EmulatedUpdate, EndsAsTheModelDoes) {
  struct Case {
    const char* what;
    uint8_t sr1, sr2;
    bool needsWriteEnable;
    const char* fault;
    int32_t result;
  };
  const Case cases[] = {
      {"protected part that takes the unprotect", 0x1C, 0x42, false, nullptr, 0},
      {"protected part that keeps its bits", 0x1C, 0x02, true, nullptr, 0x5AA5},
      {"flash that never verifies", 0x00, 0x02, false, "stuck-bits@0x3000", 0x5AA5},
      {"ID read never answered", 0x00, 0x02, false, "no-answer@READ_FLASH_ID", -1},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> results;
    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<uint8_t>> registers;
    for (bool emulate : {false, true}) {
      VirtualCardConfig config;
      config.statusRegisters[0] = c.sr1;
      config.statusRegisters[1] = c.sr2;
      config.statusWriteNeedsWriteEnable = c.needsWriteEnable;
      if (c.fault) {
        CardFault fault;
        std::string error;
        ASSERT_TRUE(ParseCardFault(c.fault, &fault, &error)) << error;
        config.faults.push_back(fault);
      }
      auto rig = MakeRig(config, emulate);
      results.push_back(rig->engine.RunUpdateJob());
      logs.push_back(rig->reporter.lines);
      registers.push_back({rig->card.StatusRegister(0), rig->card.StatusRegister(1)});
      if (emulate) {
        EXPECT_EQ(rig->starts, 1) << c.what;
        EXPECT_TRUE(rig->violations.empty()) << c.what << ::testing::PrintToString(rig->violations);
      }
    }
    EXPECT_EQ(results[0], c.result) << c.what;
    EXPECT_EQ(results[1], c.result) << c.what;
    EXPECT_EQ(logs[1], logs[0]) << c.what;
    EXPECT_EQ(registers[1], registers[0]) << c.what;
  }
}

}  // namespace
}  // namespace talvox::test
