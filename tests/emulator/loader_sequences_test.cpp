// The flashloader's skipped work seen from the host: the same command
// sequences as the dispatcher's tests, sent over HID to the card's
// flashloader model and to our firmware running in the emulator. Both must
// answer and leave the flash exactly as a loader that erases at once would,
// and both must spare the flash the same work.
#include <gtest/gtest.h>

#include "card/emulator/flashloader_emulator.h"
#include "card/virtual_card.h"
#include "card/virtual_layer.h"
#include "engine/update_thread.h"
#include "support/engine_access.h"
#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "support/card_reports.h"
#include "support/loader_sequences.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

constexpr uint16_t kErase = 0x15A3;
constexpr uint16_t kReadId = 0x15A0;
constexpr uint16_t kProgram = 0x15A5;
constexpr uint16_t kRestart = 0x0C0C;

// One card in boot-ROM mode, brought to its flashloader (our image through
// the boot ROM, or the model) by the engine, which then sends the sequence.
struct LoaderRig {
  LoaderRig(const SequenceCase& c, bool emulate) : card(layer.AddCard(Config(c, emulate))) {
    PrepareSequenceFlash([&](uint32_t a, const std::vector<uint8_t>& b) { card.WriteFlash(a, b); }, c.stuck);
    std::vector<uint8_t> image = ReadFileBytes(TALVOX_FLASHLOADER_BIN);
    engine.SetFlashloaderContainer(PackCZip(image.data(), image.size()));
  }
  static VirtualCardConfig Config(const SequenceCase& c, bool emulate) {
    VirtualCardConfig config;
    config.name = "card";
    config.startMode = CardStartMode::BootRom;
    for (uint32_t address : c.stuck) {
      CardFault fault;
      std::string error;
      EXPECT_TRUE(ParseCardFault("stuck-bits@" + std::to_string(address), &fault, &error)) << error;
      config.faults.push_back(fault);
    }
    if (emulate) {
      config.emulator = [](const CardCpuContext& context, std::string* error) -> std::unique_ptr<CardFlashloaderCpu> {
        return FlashloaderEmulator::Start(context, {}, error);
      };
    }
    return config;
  }

  SequenceOutcome Run(const SequenceCase& c) {
    SequenceOutcome outcome;
    EXPECT_EQ(engine.ReachFlashloader(), 0) << c.what;
    EXPECT_TRUE(engine.OpenDevice()) << c.what;
    for (const SequenceStep& step : c.steps) {
      switch (step.kind) {
        case SequenceStep::Erase:
          outcome.statuses.push_back(static_cast<uint32_t>(engine.SendCommand(kErase, step.address, 0)));
          break;
        case SequenceStep::Program:
          outcome.statuses.push_back(static_cast<uint32_t>(engine.FlashProgramSector(step.address, step.data.data())));
          break;
        case SequenceStep::ProgramHalf: {
          // Half the data, then the tool moves on: no answer comes.
          HidDevice& device = *engine.device();
          std::vector<uint8_t> command = CommandReport(kProgram, step.address, 0, kSeqSector);
          EXPECT_TRUE(device.WriteReport(command.data(), command.size(), 1000).completed);
          std::vector<uint8_t> data(kOutputReportLength, 0);
          data[0] = 2;
          for (uint32_t at = 0; at < kSeqSector / 2; at += 1024) {
            std::copy(step.data.begin() + at, step.data.begin() + at + 1024, data.begin() + 1);
            EXPECT_TRUE(device.WriteReport(data.data(), data.size(), 1000).completed);
          }
          break;
        }
        case SequenceStep::Read: {
          std::vector<uint8_t> back(kSeqSector);
          EXPECT_EQ(engine.FlashRead(step.address, back.data(), kSeqSector), 0) << c.what;
          outcome.reads.push_back(back);
          break;
        }
        case SequenceStep::ReadId: {
          uint16_t id = 0;
          outcome.statuses.push_back(static_cast<uint32_t>(engine.FlashReadId(&id)));
          break;
        }
        case SequenceStep::Restart:
          outcome.statuses.push_back(static_cast<uint32_t>(engine.SendCommand(kRestart, 0, 0)));
          break;
      }
    }
    engine.CloseDevice();
    outcome.flash = card.ReadFlash(0, kSeqSectors * kSeqSector);
    return outcome;
  }

  VirtualClock clock;
  VirtualCardLayer layer{clock};
  VirtualCard& card;
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};
};

TEST(LoaderSequences, ModelAndFirmwareShowWhatImmediateErasesShow) {
  for (const SequenceCase& c : SequenceCases()) {
    SequenceOutcome expected = RunImmediately(c);
    for (bool emulate : {false, true}) {
      LoaderRig rig(c, emulate);
      SequenceOutcome outcome = rig.Run(c);
      const char* who = emulate ? "emulated firmware" : "model";
      EXPECT_TRUE(outcome == expected) << c.what << " (" << who << ")";
      const SpiNorFlash::Counters flash = rig.card.flashCounters();
      if (c.erases >= 0) {
        EXPECT_EQ(flash.sectorErases, uint64_t(c.erases)) << c.what << " (" << who << ")";
      }
      if (c.pages >= 0) {
        EXPECT_EQ(flash.pagePrograms, uint64_t(c.pages)) << c.what << " (" << who << ")";
      }
    }
  }
}

// A card that holds a firmware and is lost right after the k-th erase of an
// update (its answer never comes): whatever the loader held or skipped,
// sector 0 is erased, so the boot ROM finds nothing to boot and the card
// stays updatable. A second job on the same card (plugged in again) restores
// it.
TEST(LoaderSequences, AnInterruptedJobLeavesSectorZeroErased) {
  std::vector<uint8_t> image = ReadFileBytes(TALVOX_FLASHLOADER_BIN);
  std::vector<uint8_t> payload = FirmwareLikeBytes(20000, 0x51);
  FirmwarePackage package = MakePackage(payload);
  std::vector<uint8_t> old = FirmwareLikeBytes(7 * kSeqSector, 0x77);
  for (bool emulate : {false, true}) {
    for (int k : {1, 2, 4, 7}) {
      VirtualClock clock;
      VirtualCardLayer layer{clock};
      VirtualCardConfig config;
      config.name = "card";
      config.startMode = CardStartMode::BootRom;
      CardFault fault;
      std::string error;
      ASSERT_TRUE(ParseCardFault("unplug@ERASE_SECTOR#" + std::to_string(k), &fault, &error)) << error;
      config.faults.push_back(fault);
      if (emulate) config.emulator = FlashloaderEmulatorFactory();
      VirtualCard& card = layer.AddCard(config);
      card.WriteFlash(0, old);
      RecordingReporter reporter;
      talvox::test::EngineAccess engine{layer, reporter, clock};
      engine.SetPackage(&package);
      engine.SetFlashloaderContainer(PackCZip(image.data(), image.size()));
      EXPECT_NE(engine.RunUpdateJob(), 0) << k;
      EXPECT_EQ(card.ReadSector(0), std::vector<uint8_t>(kSeqSector, 0xFF))
          << "lost after erase " << k << (emulate ? " (emulated firmware)" : " (model)");
    }
  }
}

// PROGRAM_FUSE as the host sees it from the model and from the firmware: the
// boot-fuse-select write the tool sends answers 0, also when the bit is set
// already; any other word or value is refused with 0x5AA1 and burns nothing.
TEST(LoaderSequences, ProgramFuseBurnsOnlyTheBootFuseSelectBitInModelAndFirmware) {
  constexpr uint16_t kFuse = 0x35A7;
  const struct {
    uint32_t word, value, status;
  } steps[] = {{0, 0xFFFFFFFF, 0x5AA1}, {0x18, 0xDEADBEEF, 0x5AA1}, {6, 0x12, 0x5AA1},
               {7, 0x10, 0x5AA1},       {6, 0x10, 0},                {6, 0x10, 0}};
  for (bool emulate : {false, true}) {
    const char* who = emulate ? " (emulated firmware)" : " (model)";
    LoaderRig rig(SequenceCase{"fuse", {}, {}, -1, -1}, emulate);
    ASSERT_EQ(rig.engine.ReachFlashloader(), 0) << who;
    ASSERT_TRUE(rig.engine.OpenDevice()) << who;
    std::vector<uint32_t> before;
    for (uint32_t word = 0; word < 64; ++word) before.push_back(rig.card.Fuse(word));
    ASSERT_EQ(before[kCardBootFuseWord], 0u);
    HidDevice& device = *rig.engine.device();
    for (const auto& step : steps) {
      std::vector<uint8_t> command = CommandReport(kFuse, step.word, 0, 0, step.value);
      ASSERT_TRUE(device.WriteReport(command.data(), command.size(), 1000).completed) << who;
      std::vector<uint8_t> report(kInputReportLength);
      ASSERT_TRUE(device.ReadReport(report.data(), report.size(), 1000).completed) << who;
      ASSERT_EQ(report[0], 3) << who;
      TransferOutcome answer = device.ReadReport(report.data(), report.size(), 1000);
      ASSERT_TRUE(answer.completed && report[0] == 4) << who;
      const uint32_t status = uint32_t{report[1]} | uint32_t{report[2]} << 8 |
                              uint32_t{report[3]} << 16 | uint32_t{report[4]} << 24;
      EXPECT_EQ(status, step.status) << "word " << step.word << " value " << step.value << who;
    }
    rig.engine.CloseDevice();
    for (uint32_t word = 0; word < 64; ++word) {
      EXPECT_EQ(rig.card.Fuse(word), word == kCardBootFuseWord ? kCardBootFuseBit : before[word])
          << "fuse word " << word << who;
    }
  }
}

}  // namespace
}  // namespace talvox::test
