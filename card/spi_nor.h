// A serial NOR flash as its own command decoder sees it: the array (sparse,
// bits only cleared by programming, set again by a sector erase), the three
// status registers with block protection, the write-enable latch and the busy
// bit. Two ways in:
//  - chip-select frames (Select, Write, Read, Deselect), as a serial flash
//    controller drives the part: used by the flashloader's NOR logic in host
//    tests and by the emulated FlexSPI controller;
//  - whole operations (EraseSector, ProgramPage, WriteStatus), used by the
//    virtual card's flashloader model, with the same protection rules.
// Its busy bit after a program, erase or status write counts status polls,
// or, once the part has a clock (SetClock), lasts the part's own time for that
// operation. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "card/sparse_memory.h"

namespace talvox {

struct SpiNorPart {
  uint16_t id = 0x16EF;  // manufacturer code in the low byte, device (capacity) code high
  // The part ignores a status write that no write enable (0x06) preceded.
  bool statusWriteNeedsWriteEnable = false;
  // Status reads that still show BUSY after a program, erase or status write
  // (without a clock).
  uint32_t busyPolls = 2;
  // With a clock: how long BUSY stays set. Typical values of a 64 Mbit part
  // (Winbond W25Q64JV datasheet, AC Electrical Characteristics: tPP page
  // program 0.4 ms, tSE 4 KB sector erase 45 ms, tW write status register
  // 10 ms; the maxima are 3, 400 and 15 ms). The virtual card's timing
  // model (CardTiming) charges the same.
  double pageProgramSeconds = 0.4e-3;
  double sectorEraseSeconds = 45e-3;
  double statusWriteSeconds = 10e-3;
  // The busy bit never clears once set.
  bool neverReady = false;
};

class SpiNorFlash {
 public:
  static constexpr uint32_t kPageSize = 256;
  static constexpr uint32_t kSectorSize = 4096;

  SpiNorFlash(uint32_t capacity, SpiNorPart part);

  const SpiNorPart& part() const { return part_; }
  SpiNorPart& part() { return part_; }
  uint32_t size() const { return memory_.size(); }
  SparseMemory& memory() { return memory_; }
  const SparseMemory& memory() const { return memory_; }
  // Status registers 1, 2, 3 as stored (BUSY and WEL are live bits, not stored).
  uint8_t* statusRegisters() { return status_; }
  bool busy() const {
    return busy_ > 0 || (clock_ && *clock_ < busyUntil_) || (part_.neverReady && everBusy_);
  }
  // Gives the part a clock in seconds (null: back to counting polls). From
  // then on BUSY lasts the part's time for each operation instead of a
  // number of polls. The clock must outlive the part or be taken back.
  void SetClock(const double* seconds);
  bool writeEnabled() const { return writeEnabled_; }

  // ---- Whole operations ---------------------------------------------------------
  // Block protection of common parts: BP2-BP0 (status register 1 bits 2-4)
  // choose how much, TB (bit 5) top or bottom, SEC (bit 6) 4-32 KB sectors
  // instead of fractions of the array, CMP (status register 2 bit 6) the
  // complement.
  bool IsProtected(uint32_t address) const;
  // The 4 KB sector holding address back to 0xFF, unless protected. Stuck
  // bytes stay 0x00.
  void EraseSector(uint32_t address);
  // Programs (bits only cleared) length bytes at address inside one page: the
  // address wraps at the page end as the part's page buffer does. Nothing
  // happens in a protected page.
  void ProgramPage(uint32_t address, const uint8_t* data, size_t length);
  // Status register 1 (index 0, bits 0-1 read-only) or 2 (index 1). With
  // writeEnabled false, a part that needs a write enable refuses: false.
  bool WriteStatus(int index, uint8_t value, bool writeEnabled);
  // A byte that no erase sets again (a worn cell).
  void AddStuckByte(uint32_t address) { stuck_.insert(address); }

  // ---- Chip-select frames ------------------------------------------------------------
  void Select();
  void Write(const uint8_t* data, size_t length);
  void Read(uint8_t* out, size_t length);
  // Chip select rises: a program, erase or status write starts now.
  void Deselect();

  struct Counters {
    uint64_t frames = 0;
    uint64_t statusPolls = 0;
    uint64_t pagePrograms = 0;
    uint64_t sectorErases = 0;
    uint64_t statusWrites = 0;
    uint64_t ignoredWithoutWriteEnable = 0;  // program, erase or status write refused
    uint64_t ignoredWhileBusy = 0;           // commands other than a status read while busy
    uint64_t crossedPage = 0;                // page programs with data past the page end
  };
  const Counters& counters() const { return counters_; }

 private:
  size_t AddressBytes(uint8_t opcode) const;
  bool Knows(uint8_t opcode) const;
  void StartBusy(double seconds);

  SpiNorPart part_;
  SparseMemory memory_;
  uint8_t status_[3] = {};
  std::set<uint32_t> stuck_;
  bool writeEnabled_ = false;
  uint32_t busy_ = 0;
  const double* clock_ = nullptr;
  double busyUntil_ = 0;
  bool everBusy_ = false;
  // The frame in progress.
  bool selected_ = false;
  bool ignored_ = false;
  std::vector<uint8_t> in_;
  uint64_t readOffset_ = 0;
  Counters counters_;
};

}  // namespace talvox
