// Command sequences for the flashloader's skipped work, and what a loader
// that erases at once and programs every page shows for each: our dispatcher,
// the card's flashloader model and the emulated firmware must all show the
// same answers and leave the same flash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "card/spi_nor.h"

namespace talvox::test {

constexpr uint32_t kSeqSector = 4096;
constexpr uint32_t kSeqPage = 256;
constexpr uint32_t kSeqSectors = 4;  // the sequences touch sectors 0 to 3
constexpr uint32_t kSeqVerifyFailed = 0x5AA5;

// What a command sequence shows: each status word, each read's bytes, and the
// first sectors afterwards.
struct SequenceOutcome {
  std::vector<uint32_t> statuses;
  std::vector<std::vector<uint8_t>> reads;
  std::vector<uint8_t> flash;
  bool operator==(const SequenceOutcome& other) const {
    return statuses == other.statuses && reads == other.reads && flash == other.flash;
  }
};

struct SequenceStep {
  enum Kind { Erase, Program, ProgramHalf, Read, ReadId, Restart };
  SequenceStep(Kind kind, uint32_t address = 0, std::vector<uint8_t> data = {})
      : kind(kind), address(address), data(std::move(data)) {}
  Kind kind;
  uint32_t address;
  std::vector<uint8_t> data;  // Program, ProgramHalf
};

inline std::vector<uint8_t> SequenceBytes(uint8_t seed, uint32_t length = kSeqSector) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return bytes;
}

// The flash before each sequence: sectors 0 and 1 hold an old firmware,
// sector 2 is blank, sector 3 holds another pattern. A stuck cell (a worn
// byte no erase sets again) reads 0.
inline void PrepareSequenceFlash(const std::function<void(uint32_t, const std::vector<uint8_t>&)>& write,
                                 const std::set<uint32_t>& stuck) {
  write(0, SequenceBytes(1));
  write(kSeqSector, SequenceBytes(2));
  write(3 * kSeqSector, SequenceBytes(4));
  for (uint32_t address : stuck) write(address, {0});
}

struct SequenceCase {
  const char* what;
  std::vector<SequenceStep> steps;
  std::set<uint32_t> stuck;  // at sector starts, as the card's stuck-bits fault puts them
  int64_t erases;            // sector erases the flash does; -1: not looked at
  int64_t pages;             // page programs the flash does; -1: not looked at
};

inline std::vector<SequenceCase> SequenceCases() {
  using S = SequenceStep;
  std::vector<uint8_t> oneByteOff = SequenceBytes(2);
  oneByteOff[1000] ^= 0x10;
  std::vector<uint8_t> blankPage = SequenceBytes(9);
  std::fill(blankPage.begin() + 5 * kSeqPage, blankPage.begin() + 6 * kSeqPage, 0xFF);
  const uint32_t s1 = kSeqSector, s2 = 2 * kSeqSector, s3 = 3 * kSeqSector;
  return {
      {"erase then read", {{S::Erase, s1}, {S::Read, s1}}, {}, 1, 0},
      {"erase then erase another", {{S::Erase, s1}, {S::Erase, s3}, {S::Read, s1}, {S::Read, s3}}, {}, 2, 0},
      {"erase then restart", {{S::Erase, s1}, {S::Restart}}, {}, 1, 0},
      {"erase then another command", {{S::Erase, s3}, {S::ReadId}}, {}, 1, 0},
      {"blank sector: no erase", {{S::Erase, s2}, {S::Read, s2}}, {}, 0, 0},
      {"sector 0 first, then the others",
       {{S::Erase, 0}, {S::Erase, s2}, {S::Program, s2, SequenceBytes(7)}, {S::Read, s2}, {S::Read, 0}},
       {}, 1, 16},
      {"the same data again: nothing to do", {{S::Erase, s1}, {S::Program, s1, SequenceBytes(2)}, {S::Read, s1}},
       {}, 0, 0},
      {"data that differs in one byte", {{S::Erase, s1}, {S::Program, s1, oneByteOff}, {S::Read, s1}}, {}, 1, 16},
      {"a page of 0xFF in the middle", {{S::Erase, s3}, {S::Program, s3, blankPage}, {S::Read, s3}}, {}, 1, 15},
      {"a mismatch, then the retry",
       {{S::Erase, s3}, {S::Program, s3, SequenceBytes(5)}, {S::Erase, s3}, {S::Program, s3, SequenceBytes(5)},
        {S::Read, s3}},
       {s3}, 2, 32},
      {"a data phase broken off by a new command",
       {{S::Erase, s1}, {S::ProgramHalf, s1, SequenceBytes(3)}, {S::ReadId}, {S::Read, s1}}, {}, 1, 0},
  };
}

// The sequence as a loader that erases at once and programs every page would
// leave it, played on the part's whole operations.
inline SequenceOutcome RunImmediately(const SequenceCase& c) {
  SpiNorFlash flash(8u << 20, SpiNorPart{});
  PrepareSequenceFlash([&](uint32_t a, const std::vector<uint8_t>& b) { flash.memory().Write(a, b.data(), b.size()); },
                       c.stuck);
  for (uint32_t address : c.stuck) flash.AddStuckByte(address);
  SequenceOutcome outcome;
  for (const SequenceStep& step : c.steps) {
    switch (step.kind) {
      case SequenceStep::Erase:
        flash.EraseSector(step.address);
        outcome.statuses.push_back(0);
        break;
      case SequenceStep::Program: {
        for (uint32_t at = 0; at < step.data.size(); at += kSeqPage) {
          flash.ProgramPage(step.address + at, step.data.data() + at, kSeqPage);
        }
        std::vector<uint8_t> back(step.data.size());
        flash.memory().Read(step.address, back.data(), back.size());
        outcome.statuses.push_back(back == step.data ? 0 : kSeqVerifyFailed);
        break;
      }
      case SequenceStep::Read: {
        std::vector<uint8_t> back(kSeqSector);
        flash.memory().Read(step.address, back.data(), back.size());
        outcome.reads.push_back(back);
        break;
      }
      case SequenceStep::ProgramHalf:
        break;
      case SequenceStep::ReadId:
      case SequenceStep::Restart:
        outcome.statuses.push_back(0);
        break;
    }
  }
  outcome.flash.resize(kSeqSectors * kSeqSector);
  flash.memory().Read(0, outcome.flash.data(), outcome.flash.size());
  return outcome;
}

}  // namespace talvox::test
