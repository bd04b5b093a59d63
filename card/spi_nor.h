// A serial NOR flash as its own command decoder sees it: the array (sparse,
// bits only cleared by programming, set again by a sector erase), the three
// status registers with block protection, the write-enable latch and the busy
// bit, and the volatile modes a running firmware may leave the part in
// (continuous read, QPI, 4-byte address mode, the extended address register).
// Two ways in:
//  - chip-select frames (Select, Write, Read, Clocks, Deselect), as a serial
//    flash controller drives the part, each phase on 1, 2 or 4 data lines:
//    used by the flashloader's NOR logic in host tests and by the emulated
//    FlexSPI controller. The part samples the lines clock by clock as its
//    mode expects them, so a command sent on the wrong number of lines, or
//    a 3-byte address sent to a part in 4-byte mode, is heard as the part
//    hears it: as other bits, or not at all;
//  - whole operations (EraseSector, ProgramPage, WriteStatus), used by the
//    virtual card's flashloader model, with the same protection rules.
// Its busy bit after a program, erase, status write or reset counts status
// polls, or, once the part has a clock (SetClock), lasts the part's own time
// for that operation. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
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
  // tRST: after the reset instruction (99h) the part takes no command for
  // 30 us (W25Q64FV / W25Q256FV datasheets, 8.2.x Enable Reset and Reset,
  // and AC Electrical Characteristics).
  double resetSeconds = 30e-6;
  // The busy bit never clears once set.
  bool neverReady = false;
  // The QPI instruction set (38h enters it, FFh leaves it): the W25Q..FV
  // parts have it (W25Q64FV, W25Q256FV datasheets, 8.1.4 and Instruction Set
  // Tables 4-6).
  bool qpi = true;
  // Above 16 MB: page program 12h and sector erase 21h with a 4-byte address
  // in any address mode. W25Q256JV has them (its Instruction Set Table 1);
  // the older W25Q256FV has only the 4-byte read 13h (and 0Ch, ECh), not
  // 12h nor 21h (W25Q256FV datasheet, Instruction Set Tables 1-3).
  bool fourByteProgramErase = true;
};

// The older 32 MB part of the family: W25Q256FV (device code 0x18), with QPI
// and without 12h/21h.
SpiNorPart W25Q256FVPart();

// The part's volatile modes: all clear at power-on (with status register 3's
// ADP bit clear, the power-up address mode is 3-byte). A running firmware
// that executes in place may leave any of them set.
struct SpiNorModes {
  // Continuous read ("XIP"): the last Fast Read Quad I/O (EBh, or ECh with a
  // 4-byte address) had mode bits M5-4 = (1,0), so every frame starts with
  // the next read's address on four lines, no instruction (W25Q64FV /
  // W25Q256FV datasheets, 8.2.x Fast Read Quad I/O).
  bool continuousRead = false;
  bool continuousFourByte = false;  // that read was ECh (always 4 address bytes)
  // QPI: instructions, addresses and data on all four lines.
  bool qpi = false;
  // ADS (status register 3 bit 0): 4-byte address mode, parts above 16 MB.
  bool fourByteAddress = false;
  // The extended address register: A31-A24 of every 3-byte address in
  // 3-byte mode, parts above 16 MB.
  uint8_t extendedAddress = 0;
  bool operator==(const SpiNorModes& other) const {
    return continuousRead == other.continuousRead &&
           continuousFourByte == other.continuousFourByte && qpi == other.qpi &&
           fourByteAddress == other.fourByteAddress && extendedAddress == other.extendedAddress;
  }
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
  // Status registers 1, 2, 3 as stored (BUSY, WEL and ADS are live bits, not stored).
  uint8_t* statusRegisters() { return status_; }
  bool busy() const {
    return busy_ > 0 || (clock_ && *clock_ < busyUntil_) || (part_.neverReady && everBusy_);
  }
  // Gives the part a clock in seconds (null: back to counting polls). From
  // then on BUSY lasts the part's time for each operation instead of a
  // number of polls. The clock must outlive the part or be taken back.
  void SetClock(const double* seconds);
  bool writeEnabled() const { return writeEnabled_; }
  bool largePart() const { return memory_.size() > (uint32_t{1} << 24); }

  // ---- Volatile modes ---------------------------------------------------------
  const SpiNorModes& modes() const { return modes_; }
  // What a firmware left behind (a mode the part does not have is not set).
  void SetModes(const SpiNorModes& modes);
  // Power off and on: every volatile mode back to its power-on value, the
  // write-enable latch clear, nothing busy.
  void PowerOn();

  // The part's SFDP area (JESD216): header, parameter headers, tables.
  const std::vector<uint8_t>& sfdp() const { return sfdp_; }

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
  // Status register 1 (index 0, bits 0-1 read-only), 2 (index 1) or 3
  // (index 2, bit 0 read-only). With writeEnabled false, a part that needs a
  // write enable refuses: false.
  bool WriteStatus(int index, uint8_t value, bool writeEnabled);
  // A byte that no erase sets again (a worn cell).
  void AddStuckByte(uint32_t address) { stuck_.insert(address); }

  // ---- Chip-select frames ------------------------------------------------------------
  // The controller drives `data` on `lines` (1, 2 or 4) data lines, MSB
  // first: 8 / lines clocks a byte. Lines it does not drive float; the
  // board's pull-ups on WP# (IO2) and HOLD# (IO3) keep those high, and IO1
  // reads high too.
  void Select();
  void Write(const uint8_t* data, size_t length, unsigned lines = 1);
  // Clocks with nothing driven by the controller (dummy cycles).
  void Clocks(size_t count);
  // The controller samples `lines` lines for length bytes: on one line it
  // reads IO1 (the part's DO), on two IO1-IO0, on four IO3-IO0. Where the
  // part drives nothing the lines read high.
  void Read(uint8_t* out, size_t length, unsigned lines = 1);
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
    uint64_t ignoredInMode = 0;              // frames the part does not take in its mode
    uint64_t crossedPage = 0;                // page programs with data past the page end
    uint64_t resets = 0;                     // software resets (66h, 99h)
  };
  const Counters& counters() const { return counters_; }

  // One row of the instruction table (spi_nor.cpp, with the datasheet table
  // each row comes from).
  struct Instruction;

 private:
  // The frame as decoded from the clocks so far.
  struct Frame {
    const Instruction* instruction = nullptr;
    bool continuous = false;  // a continuous read: no instruction was clocked
    size_t addressBytes = 0;
    uint32_t address = 0;     // as clocked (before the extended address register)
    bool headerComplete = false;
    size_t dataFrom = 0;      // first clock of the data phase
    unsigned dataLines = 1;
    int modeBits = -1;        // M7-M0 when clocked
  };
  Frame Decode() const;
  uint8_t Sample(size_t clock) const { return clock < clocks_.size() ? clocks_[clock] : 0xF; }
  uint32_t Bits(size_t fromClock, size_t count, unsigned lines) const;
  uint8_t OutputByte(const Frame& frame, uint64_t index);
  uint32_t ArrayAddress(const Frame& frame) const;
  bool Available(const Instruction& instruction) const;
  void Execute(const Frame& frame);
  void Reset();
  void StartBusy(double seconds);
  std::vector<uint8_t> DataBytes(const Frame& frame) const;

  SpiNorPart part_;
  SparseMemory memory_;
  uint8_t status_[3] = {};
  std::set<uint32_t> stuck_;
  bool writeEnabled_ = false;
  bool resetEnabled_ = false;
  SpiNorModes modes_;
  uint32_t busy_ = 0;
  const double* clock_ = nullptr;
  double busyUntil_ = 0;
  bool everBusy_ = false;
  std::vector<uint8_t> sfdp_;
  // The frame in progress: what the part sampled on IO3-IO0 at each clock.
  bool selected_ = false;
  std::vector<uint8_t> clocks_;
  Counters counters_;
};

}  // namespace talvox
