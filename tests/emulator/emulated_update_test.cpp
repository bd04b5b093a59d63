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
#include "support/card_reports.h"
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
  FlashloaderEmulator& emulator() { return *cpu_; }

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
      auto recorded = std::make_unique<RecordedCpu>(std::move(cpu), this);
      running = recorded.get();
      return recorded;
    };
    return config;
  }
  FlashloaderEmulatorOptions options;
  // Before the layer: the CPU it destroys records into them.
  int starts = 0;
  std::vector<std::string> events;      // the card's lines about the emulated flashloader
  std::vector<std::string> violations;  // register rules the firmware broke
  FlashloaderEmulatorStats stats;
  RecordedCpu* running = nullptr;  // the emulated chip while the card holds it
  VirtualClock clock;
  VirtualCardLayer layer{clock};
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
    uint16_t flashId;
    CardFlashPart part;
    bool watchdogGatesOff;
  };
  const std::vector<Case> cases = [] {
    std::vector<Case> all;
    for (RomState state : {RomState::SerialDownload, RomState::AfterFlashBoot,
                           RomState::WatchdogRunning, RomState::WatchdogsLocked,
                           RomState::AfterFirmwareSwitch}) {
      all.push_back({state, false, 0x16EF, CardFlashPart::ByCapacity, false});
    }
    // FlexSPI's clock source and the USB PHY started by the flashloader itself.
    all.push_back({RomState::SerialDownload, true, 0x16EF, CardFlashPart::ByCapacity, false});
    // 32 MB parts left in 4-byte mode with the extended address register
    // set: one with 12h/21h, and the W25Q256FV without them.
    all.push_back({RomState::AfterFirmwareSwitch, false, 0x18EF, CardFlashPart::ByCapacity, false});
    all.push_back({RomState::AfterFirmwareSwitch, false, 0x18EF, CardFlashPart::W25Q256FV, false});
    all.push_back({RomState::SerialDownload, false, 0x18EF, CardFlashPart::W25Q256FV, false});
    // The watchdogs' clock gates left off (and, locked, WDOG1 running).
    all.push_back({RomState::SerialDownload, false, 0x16EF, CardFlashPart::ByCapacity, true});
    all.push_back({RomState::WatchdogsLocked, false, 0x16EF, CardFlashPart::ByCapacity, true});
    return all;
  }();
  for (const Case& c : cases) {
    char flash[48];
    std::snprintf(flash, sizeof flash, ", flash 0x%04X%s", c.flashId,
                  c.part == CardFlashPart::W25Q256FV ? " (W25Q256FV)" : "");
    SCOPED_TRACE(std::string(RomStateName(c.state)) + (c.pll3AtReset ? ", PLL3 at reset" : "") +
                 (c.watchdogGatesOff ? ", watchdog gates off" : "") + flash);
    FlashloaderEmulatorOptions options;
    options.romState = c.state;
    options.pll3AtReset = c.pll3AtReset;
    options.watchdogGatesOff = c.watchdogGatesOff;
    VirtualCardConfig config;
    config.flashId = c.flashId;
    config.flashPart = c.part;
    auto rig = MakeRig(config, true, options);
    const int32_t result = rig->engine.RunUpdateJob();
    EXPECT_EQ(result, 0) << ::testing::PrintToString(rig->events)
                         << ::testing::PrintToString(rig->violations);
    if (result != 0) continue;
    EXPECT_EQ(rig->starts, 1);
    const bool large = c.flashId == 0x18EF;
    EXPECT_EQ(rig->reporter.lines,
              (std::vector<std::string>{"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)",
                                        large ? "Flash ID = 0x18EF" : "Flash ID = 0x16EF",
                                        large ? "Flash容量 : 32 M字节" : "Flash容量 : 8 M字节",
                                        "写入SPI NorFlash", "重启设备!"}));
    FlashImage expected;
    ASSERT_EQ(BuildFlashImage(package_.get(), rig->card.flashCapacity(), &expected), 0);
    for (uint32_t s = 0; s < kSectors; ++s) {
      const std::vector<uint8_t> sector = rig->card.ReadSector(s);
      ASSERT_TRUE(
          std::equal(sector.begin(), sector.end(), expected.buffer.begin() + s * kCardSectorSize))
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

// The status word of a generic command (which SendCommand does not look at).
uint32_t CommandStatus(test::EngineAccess& engine, uint16_t code, uint32_t address) {
  HidDevice& device = *engine.device();
  const std::vector<uint8_t> command = CommandReport(code, address);
  if (!device.WriteReport(command.data(), command.size(), 1000).completed) return 0xFFFFFFFF;
  uint8_t report[kInputReportLength] = {};
  if (!device.ReadReport(report, sizeof report, 1000).completed || report[0] != 3) return 0xFFFFFFFF;
  if (!device.ReadReport(report, sizeof report, 1000).completed || report[0] != 4) return 0xFFFFFFFF;
  return uint32_t{report[1]} | uint32_t{report[2]} << 8 | uint32_t{report[3]} << 16 |
         uint32_t{report[4]} << 24;
}

// Where the flash ends and where 3-byte addresses end, the firmware answers
// and leaves the flash as the card's model does: an erase at or above the
// capacity is refused (0x5AA1) and erases nothing, not the sector it would
// wrap to; above 16 MB a sector is erased, programmed and read back through
// whatever 4-byte commands the part really has.
TEST_F(EmulatedUpdate, AnswersAsTheModelAtTheEdgesOfTheFlash) {
  constexpr uint16_t kErase = 0x15A3;
  struct Case {
    const char* what;
    uint16_t flashId;
    CardFlashPart part;
    RomState state;
    uint32_t address;  // of the erase, the program and the read
    bool program;      // program and read the sector after the erase
  };
  const Case cases[] = {
      {"erase at the end of 8 MB", 0x16EF, CardFlashPart::ByCapacity, RomState::SerialDownload,
       0x800000, false},
      {"erase past the end of 8 MB", 0x16EF, CardFlashPart::ByCapacity, RomState::SerialDownload,
       0x801000, false},
      {"last sector of 8 MB", 0x16EF, CardFlashPart::ByCapacity, RomState::SerialDownload,
       0x7FF000, true},
      {"erase at the end of 32 MB", 0x18EF, CardFlashPart::ByCapacity, RomState::SerialDownload,
       0x2000000, false},
      {"above 16 MB, part with 12h/21h", 0x18EF, CardFlashPart::ByCapacity,
       RomState::SerialDownload, 0x1800000, true},
      {"above 16 MB, W25Q256FV", 0x18EF, CardFlashPart::W25Q256FV, RomState::SerialDownload,
       0x1800000, true},
      {"below 16 MB, W25Q256FV left in 4-byte mode", 0x18EF, CardFlashPart::W25Q256FV,
       RomState::AfterFirmwareSwitch, 0x0800000, true},
  };
  const std::vector<uint8_t> old(kCardSectorSize, 0x00);
  const std::vector<uint8_t> data = FirmwareLikeBytes(kCardSectorSize, 0x5EC);
  for (const Case& c : cases) {
    struct Outcome {
      uint32_t erase = 0;
      int32_t program = 0;
      std::vector<uint8_t> back, sector0, alias;
    };
    std::vector<Outcome> outcomes;
    for (bool emulate : {false, true}) {
      VirtualCardConfig config;
      config.flashId = c.flashId;
      config.flashPart = c.part;
      FlashloaderEmulatorOptions options;
      options.romState = c.state;
      auto rig = MakeRig(config, emulate, options);
      const uint32_t capacity = rig->card.flashCapacity();
      // Old data where a wrapped or 3-byte address would land.
      rig->card.WriteFlash(0, old);
      rig->card.WriteFlash(c.address % (16u << 20), old);
      if (c.address < capacity) rig->card.WriteFlash(c.address, old);
      ASSERT_EQ(rig->engine.ReachFlashloader(), 0) << c.what;
      ASSERT_TRUE(rig->engine.OpenDevice()) << c.what;
      Outcome o;
      o.erase = CommandStatus(rig->engine, kErase, c.address);
      if (c.program) {
        o.program = rig->engine.FlashProgramSector(c.address, data.data());
        o.back.resize(kCardSectorSize);
        EXPECT_EQ(rig->engine.FlashRead(c.address, o.back.data(), kCardSectorSize), 0) << c.what;
      }
      // A read carries out an erase the loader held back.
      o.sector0.resize(kCardSectorSize);
      EXPECT_EQ(rig->engine.FlashRead(0, o.sector0.data(), kCardSectorSize), 0) << c.what;
      rig->engine.CloseDevice();
      o.alias = rig->card.ReadFlash(c.address % (16u << 20), kCardSectorSize);
      if (emulate) {
        EXPECT_TRUE(rig->violations.empty()) << c.what << ::testing::PrintToString(rig->violations);
      }
      outcomes.push_back(o);
    }
    const Outcome& model = outcomes[0];
    const Outcome& firmware = outcomes[1];
    EXPECT_EQ(model.erase, c.address >= (c.flashId == 0x18EF ? 32u << 20 : 8u << 20)
                               ? kCardLoaderBadArgument
                               : kCardLoaderOk)
        << c.what;
    EXPECT_EQ(firmware.erase, model.erase) << c.what;
    EXPECT_EQ(firmware.program, model.program) << c.what;
    EXPECT_EQ(firmware.back, model.back) << c.what;
    EXPECT_EQ(model.back, c.program ? data : std::vector<uint8_t>{}) << c.what;
    EXPECT_EQ(firmware.sector0, old) << c.what << ": sector 0 changed";
    EXPECT_EQ(firmware.alias, model.alias) << c.what;
  }
}

// The USB controller's documented device-mode procedures, played by the host
// side against our firmware: a SETUP that arrives while the previous one is
// copied, a clear-halt followed by the next IN report, a bus reset during a
// long flash operation.
TEST_F(EmulatedUpdate, UsbByTheControllersProcedure) {
  // A host that gave up on GET_DESCRIPTOR(device) sends
  // GET_DESCRIPTOR(configuration, 9 bytes) while the loader copies the
  // first: the answer is the configuration descriptor's first 9 bytes.
  {
    SCOPED_TRACE("setup during the copy");
    auto rig = MakeRig({}, true);
    ASSERT_EQ(rig->engine.ReachFlashloader(), 0);
    ASSERT_NE(rig->running, nullptr);
    const uint8_t device[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    const uint8_t config[8] = {0x80, 6, 0x00, 0x02, 0, 0, 9, 0};
    std::vector<uint8_t> in;
    std::string error;
    EXPECT_TRUE(rig->running->emulator().ControlInWhileRacing(device, config, &in, &error)) << error;
    EXPECT_EQ(in.size(), 9u);
    if (in.size() >= 2) {
      EXPECT_EQ(in[1], 2) << "answered the request before the newest one";
    }
  }
  // After CLEAR_FEATURE(ENDPOINT_HALT) on the report endpoint the host
  // expects DATA0; the next report must come with it.
  {
    SCOPED_TRACE("clear-halt, then the next report");
    auto rig = MakeRig({}, true);
    ASSERT_EQ(rig->engine.ReachFlashloader(), 0);
    ASSERT_TRUE(rig->engine.OpenDevice());
    uint16_t id = 0;
    EXPECT_EQ(rig->engine.FlashReadId(&id), 0);
    // One report more, so that a toggle that is not reset is out of step
    // whatever a report's packet count.
    uint8_t value = 0;
    EXPECT_EQ(rig->engine.FlashReadStatusRegister(0, &value), 0);
    EXPECT_EQ(rig->engine.FlashReadStatusRegister(1, &value), 0);
    std::vector<uint8_t> in;
    EXPECT_EQ(rig->running->emulator().Control(0x02, 1, 0, 0x81, 0, {}, &in),
              CardFlashloaderCpu::ControlOutcome::Answered);
    id = 0;
    EXPECT_EQ(rig->engine.FlashReadId(&id), 0);
    EXPECT_EQ(id, 0x16EF);
    rig->engine.CloseDevice();
    EXPECT_TRUE(rig->violations.empty()) << ::testing::PrintToString(rig->violations);
  }
  // A bus reset 1 ms into the erase of sector 0 (45 ms of flash work): the
  // loader must finish its cleanup while the reset lasts (10 ms), or reset
  // the controller, and the device comes back.
  {
    SCOPED_TRACE("bus reset during an erase");
    auto rig = MakeRig({}, true);
    rig->card.WriteFlash(0, std::vector<uint8_t>(kCardSectorSize, 0x00));
    ASSERT_EQ(rig->engine.ReachFlashloader(), 0);
    const std::vector<uint8_t> erase = CommandReport(0x15A3, 0);
    std::string error;
    EXPECT_TRUE(rig->running->emulator().SendOutputReportWithBusReset(erase.data(), erase.size(),
                                                                     1e-3, &error))
        << error;
  }
}

// Every card carries its own unique ID in fuse words 1 and 2 (OCOTP
// CFG0/CFG1), the same each time that card runs; the emulated chip's fuse
// controller works on those very words, and the emulated flashloader's whole
// update, its fuse burn included, leaves the ID as it was.
TEST_F(EmulatedUpdate, EachCardKeepsItsOwnUniqueId) {
  auto idOf = [this](const std::string& port) {
    VirtualCardConfig config;
    config.port = port;
    auto rig = MakeRig(config, true);
    const uint64_t before = uint64_t{rig->card.Fuse(2)} << 32 | rig->card.Fuse(1);
    EXPECT_EQ(rig->engine.RunUpdateJob(), 0) << port;
    EXPECT_EQ(uint64_t{rig->card.Fuse(2)} << 32 | rig->card.Fuse(1), before) << port;
    return before;
  };
  const uint64_t a = idOf("port-a"), b = idOf("port-b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(idOf("port-a"), a);
}

}  // namespace
}  // namespace talvox::test
