// The flashloader's command dispatcher, compiled for the host: command
// reports as the tool builds them, answers checked report by report, the
// flash behind it the virtual card's SPI NOR model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "card/spi_nor.h"
#include "fl_dispatch.h"
#include "nor_frames.h"
#include "base/byte_order.h"
#include "support/card_reports.h"
#include "support/loader_sequences.h"

namespace talvox {
namespace {

using test::CommandReport;
using test::kSeqSector;
using test::kSeqSectors;
using test::PrepareSequenceFlash;
using test::SequenceCase;
using test::SequenceCases;
using test::SequenceOutcome;
using test::SequenceStep;
using test::RunImmediately;

struct DispatchBench {
  DispatchBench() : flash(8u << 20, SpiNorPart{}) {
    nor.transfer = &DispatchBench::Transfer;
    nor.context = this;
    nor.busy_poll_limit = 1000;
    board.context = this;
    board.send = [](void* c, const uint8_t* report) {
      auto* self = static_cast<DispatchBench*>(c);
      self->sent.emplace_back(report, report + FL_INPUT_REPORT_SIZE);
      if (self->moveOnAfter != 0 && self->sent.size() >= self->moveOnAfter) return 1;
      return 0;
    };
    board.read_register = [](void* c, uint32_t address, uint32_t* value) {
      (void)c;
      if (address != FL_MODE_REGISTER) return 1;
      *value = 0x00000001;
      return 0;
    };
    board.program_fuse = [](void* c, uint32_t index, uint32_t value) {
      auto* self = static_cast<DispatchBench*>(c);
      self->fuses.push_back({index, value});
      return uint32_t{FL_STATUS_OK};
    };
    board.restart = [](void* c) {
      auto* self = static_cast<DispatchBench*>(c);
      self->restartAfterReports = self->sent.size();
    };
    fl_dispatch_init(&dispatcher, &board, &nor);
  }
  static int Transfer(void* context, const fl_nor_frame* frame) {
    PlayNorFrame(static_cast<DispatchBench*>(context)->flash, *frame);
    return 0;
  }
  void Send(const std::vector<uint8_t>& report) {
    fl_dispatch_output_report(&dispatcher, report.data(), static_cast<uint32_t>(report.size()));
  }
  // The data phase as the tool sends it: 1024-byte chunks in report 2.
  void SendData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> report(kOutputReportLength, 0);
    report[0] = 2;
    for (size_t at = 0; at < data.size(); at += 1024) {
      size_t chunk = std::min<size_t>(1024, data.size() - at);
      std::memcpy(&report[1], &data[at], chunk);
      Send(report);
    }
  }
  // Security report then one report 4: its status word.
  uint32_t StatusAnswer() {
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) return 0xFFFFFFFF;
    EXPECT_EQ(sent[0][0], 3);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 1, sent[0].begin() + 5),
              (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56}));
    EXPECT_EQ(sent[1][0], 4);
    return GetLe32(&sent[1][1]);
  }

  SpiNorFlash flash;
  fl_nor nor{};
  fl_board board{};
  fl_dispatcher dispatcher{};
  std::vector<std::vector<uint8_t>> sent;
  size_t moveOnAfter = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fuses;
  size_t restartAfterReports = 0;
};

TEST(FlashloaderDispatch, ModeRegisterAndIdentity) {
  DispatchBench bench;
  bench.Send(CommandReport(0x0101, 0x400FC010, 0x20, 1));
  EXPECT_EQ(bench.StatusAnswer(), 0xA5B60001u);  // the probe's flashloader signature

  bench.sent.clear();
  bench.Send(CommandReport(0x0101, 0x400FC014, 0x20, 1));
  EXPECT_EQ(bench.StatusAnswer(), uint32_t{FL_STATUS_BAD_ARGUMENT});

  bench.sent.clear();
  bench.Send(CommandReport(0x15A0));
  EXPECT_EQ(bench.StatusAnswer(), 0u);
  EXPECT_EQ(GetLe16(&bench.sent[1][5]), 0x16EF);
}

// Commands that answer with a status word, one row each.
TEST(FlashloaderDispatch, StatusCommands) {
  struct Case {
    const char* what;
    uint16_t code;
    uint32_t address;
    uint32_t data;
    uint32_t status;
    int byte5;  // -1: not looked at
  };
  const Case cases[] = {
      {"status register 2", 0x15A2, 1, 0, 0, 0x02},
      {"status register 3", 0x15A2, 2, 0, 0, 0x60},
      {"status register 4 does not exist", 0x15A2, 3, 0, FL_STATUS_BAD_ARGUMENT, -1},
      {"write status register 2", 0x15A7, 1, 0x42, 0, -1},
      {"write status register 3 is refused", 0x15A7, 2, 0, FL_STATUS_BAD_ARGUMENT, -1},
      {"erase", 0x15A3, 0x7000, 0, 0, -1},
      {"erase beyond the largest part", 0x15A3, 0x4000000, 0, FL_STATUS_BAD_ARGUMENT, -1},
      {"fuse word 64 does not exist", 0x35A7, 64, 0x10, FL_STATUS_BAD_ARGUMENT, -1},
      {"program without data", 0x15A5, 0x1000, 0, FL_STATUS_BAD_ARGUMENT, -1},
      {"boot ROM's error status is not ours", 0x0505, 0, 0, FL_STATUS_UNKNOWN_COMMAND, -1},
      {"unknown code", 0x15AF, 0, 0, FL_STATUS_UNKNOWN_COMMAND, -1},
  };
  for (const Case& c : cases) {
    DispatchBench bench;
    std::memcpy(bench.flash.statusRegisters(), "\x00\x02\x60", 3);
    bench.Send(CommandReport(c.code, c.address, 0, 0, c.data));
    EXPECT_EQ(bench.StatusAnswer(), c.status) << c.what;
    if (c.byte5 >= 0 && bench.sent.size() == 2) {
      EXPECT_EQ(bench.sent[1][5], c.byte5) << c.what;
    }
  }
  DispatchBench bench;
  bench.Send(CommandReport(0x15A7, 1, 0, 0, 0x42));
  EXPECT_EQ(bench.flash.statusRegisters()[1], 0x42);
}

TEST(FlashloaderDispatch, ProgramSectorThenReadFlash) {
  DispatchBench bench;
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  bench.Send(CommandReport(0x15A3, 0x2000));
  ASSERT_EQ(bench.StatusAnswer(), 0u);
  bench.sent.clear();
  bench.Send(CommandReport(0x15A5, 0x2000, 0, 4096));
  EXPECT_TRUE(bench.sent.empty());  // the answer waits for the data phase
  bench.SendData(data);
  ASSERT_EQ(bench.StatusAnswer(), 0u);

  bench.sent.clear();
  bench.Send(CommandReport(0x15A6, 0x2000, 1, 4096));
  ASSERT_EQ(bench.sent.size(), 65u);  // security, then 64 data reports
  std::vector<uint8_t> back;
  for (size_t i = 1; i < bench.sent.size(); ++i) {
    EXPECT_EQ(bench.sent[i][0], 4);
    back.insert(back.end(), bench.sent[i].begin() + 1, bench.sent[i].end());
  }
  EXPECT_EQ(back, data);

  // A short read: the last report carries the remainder.
  bench.sent.clear();
  bench.Send(CommandReport(0x15A6, 0x2000, 1, 70));
  ASSERT_EQ(bench.sent.size(), 3u);
  EXPECT_EQ(bench.sent[2][1], data[64]);
  EXPECT_EQ(bench.sent[2][7], 0);  // behind the 6 remaining bytes
}

TEST(FlashloaderDispatch, ProgramSectorThatDoesNotVerify) {
  DispatchBench bench;
  bench.flash.statusRegisters()[0] = 0x1C;  // everything protected
  bench.Send(CommandReport(0x15A5, 0, 0, 4096));
  bench.SendData(std::vector<uint8_t>(4096, 0x00));
  EXPECT_EQ(bench.StatusAnswer(), uint32_t{FL_STATUS_VERIFY_FAILED});
}

// A new command ends an unfinished data phase: the half-sent sector is never
// programmed.
TEST(FlashloaderDispatch, NewCommandEndsADataPhase) {
  DispatchBench bench;
  bench.Send(CommandReport(0x15A5, 0x1000, 0, 4096));
  bench.SendData(std::vector<uint8_t>(2048, 0x00));
  bench.Send(CommandReport(0x15A0));
  EXPECT_EQ(bench.StatusAnswer(), 0u);
  bench.SendData(std::vector<uint8_t>(2048, 0x00));  // no phase open: ignored
  EXPECT_EQ(bench.sent.size(), 2u);
  EXPECT_EQ(bench.flash.counters().pagePrograms, 0u);
}

TEST(FlashloaderDispatch, FuseAndRestart) {
  DispatchBench bench;
  bench.Send(CommandReport(0x35A7, 0x12345606, 0, 0, 0x10));  // index: the address's low byte
  EXPECT_EQ(bench.StatusAnswer(), 0u);
  EXPECT_EQ(bench.fuses, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 0x10}}));
  bench.sent.clear();
  bench.Send(CommandReport(0x0C0C));
  EXPECT_EQ(bench.StatusAnswer(), 0u);
  EXPECT_EQ(bench.restartAfterReports, 2u);  // the answer is queued before the reset
}

// When the host moves on (a new command or a bus reset) the rest of a long
// answer is dropped.
TEST(FlashloaderDispatch, AbandonedAnswerStops) {
  DispatchBench bench;
  bench.moveOnAfter = 3;
  bench.Send(CommandReport(0x15A6, 0, 1, 4096));
  EXPECT_EQ(bench.sent.size(), 3u);
}


// ---- Skipped work ---------------------------------------------------------------

// A sequence through our dispatcher.
SequenceOutcome RunDispatcher(const SequenceCase& c, SpiNorFlash::Counters* counters) {
  DispatchBench bench;
  PrepareSequenceFlash(
      [&](uint32_t a, const std::vector<uint8_t>& b) { bench.flash.memory().Write(a, b.data(), b.size()); },
      c.stuck);
  for (uint32_t address : c.stuck) bench.flash.AddStuckByte(address);
  SequenceOutcome outcome;
  for (const SequenceStep& step : c.steps) {
    bench.sent.clear();
    switch (step.kind) {
      case SequenceStep::Erase:
        bench.Send(CommandReport(0x15A3, step.address));
        outcome.statuses.push_back(bench.StatusAnswer());
        break;
      case SequenceStep::Program:
        bench.Send(CommandReport(0x15A5, step.address, 0, static_cast<uint32_t>(step.data.size())));
        bench.SendData(step.data);
        outcome.statuses.push_back(bench.StatusAnswer());
        break;
      case SequenceStep::ProgramHalf:  // the data phase broken off: no answer
        bench.Send(CommandReport(0x15A5, step.address, 0, kSeqSector));
        bench.SendData(std::vector<uint8_t>(step.data.begin(), step.data.begin() + kSeqSector / 2));
        EXPECT_TRUE(bench.sent.empty());
        break;
      case SequenceStep::Read: {
        bench.Send(CommandReport(0x15A6, step.address, 1, kSeqSector));
        std::vector<uint8_t> back;
        for (size_t i = 1; i < bench.sent.size(); ++i) {
          back.insert(back.end(), bench.sent[i].begin() + 1, bench.sent[i].end());
        }
        outcome.reads.push_back(back);
        break;
      }
      case SequenceStep::ReadId:
        bench.Send(CommandReport(0x15A0));
        outcome.statuses.push_back(bench.StatusAnswer());
        break;
      case SequenceStep::Restart:
        bench.Send(CommandReport(0x0C0C));
        outcome.statuses.push_back(bench.StatusAnswer());
        break;
    }
  }
  outcome.flash.resize(kSeqSectors * kSeqSector);
  bench.flash.memory().Read(0, outcome.flash.data(), outcome.flash.size());
  *counters = bench.flash.counters();
  return outcome;
}

// Erases held or skipped, programs of data already there or of 0xFF pages
// left out: every sequence shows exactly what immediate erases show. The
// counters show the work the part was spared, where it was.
TEST(FlashloaderDispatch, SkippedWorkShowsWhatImmediateErasesShow) {
  for (const SequenceCase& c : SequenceCases()) {
    SpiNorFlash::Counters counters;
    SequenceOutcome ours = RunDispatcher(c, &counters);
    EXPECT_TRUE(ours == RunImmediately(c)) << c.what;
    if (c.erases >= 0) {
      EXPECT_EQ(counters.sectorErases, uint64_t(c.erases)) << c.what;
    }
    if (c.pages >= 0) {
      EXPECT_EQ(counters.pagePrograms, uint64_t(c.pages)) << c.what;
    }
  }
}

// Sector 0 is erased the moment it is asked for, whatever follows: a job that
// loses its card right after leaves a card whose boot ROM finds nothing to boot.
TEST(FlashloaderDispatch, SectorZeroIsErasedAtOnce) {
  DispatchBench bench;
  bench.flash.memory().Write(0, test::SequenceBytes(1).data(), kSeqSector);
  bench.Send(CommandReport(0x15A3, 0));
  EXPECT_EQ(bench.StatusAnswer(), 0u);
  std::vector<uint8_t> sector(kSeqSector);
  bench.flash.memory().Read(0, sector.data(), kSeqSector);
  EXPECT_EQ(sector, std::vector<uint8_t>(kSeqSector, 0xFF));
}
}  // namespace
}  // namespace talvox
