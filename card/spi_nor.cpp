// The serial NOR flash's command decoder.
#include "card/spi_nor.h"

#include <algorithm>
#include <cstring>

namespace talvox {

// ---- Instruction table ----------------------------------------------------------
//
// One row per instruction the model decodes, as the datasheets' instruction
// set tables give it: in which protocol it exists (standard SPI: the
// instruction on IO0; QPI: everything on IO3-IO0), its address, mode-bit and
// dummy clocks and how many lines its data uses. Anything not in the table,
// or not in the protocol the part is in, is not an instruction to the part:
// it ignores the frame.

enum class Op : uint8_t {
  WriteEnable, WriteDisable, ReadStatus1, ReadStatus2, ReadStatus3, WriteStatus1, WriteStatus2,
  WriteStatus3, PageProgram, SectorErase, Read, FastReadQuadIo, ReadId, JedecId, Sfdp, EnterQpi,
  ExitQpi, Enter4Byte, Exit4Byte, ReadExtendedAddress, WriteExtendedAddress, ResetEnable, Reset,
};

enum class Address : uint8_t {
  None,
  Three,
  Four,
  ByMode,  // 3 bytes, or 4 in 4-byte address mode (ADS = 1)
};

// What a part needs to have the instruction at all.
enum Needs : uint8_t { kAnyPart = 0, kLargePart = 1, kFourByteProgramErase = 2, kQpiPart = 4 };

struct SpiNorFlash::Instruction {
  uint8_t opcode;
  Op op;
  bool spi, qpi;        // the protocols that have it
  Address address;
  uint8_t addressLines;  // in SPI (QPI: always 4)
  uint8_t modeClocks;    // M7-M0 after the address, on four lines
  uint8_t dummySpi, dummyQpi;
  uint8_t dataLines;  // in SPI (QPI: always 4)
  uint8_t needs;
  const char* source;
};

namespace {

constexpr const char* kFvSpi =
    "W25Q64FV / W25Q256FV datasheets, Instruction Set Tables 1-3 (Standard/Dual/Quad SPI)";
constexpr const char* kFvBoth =
    "W25Q64FV / W25Q256FV datasheets, Instruction Set Tables 1-6 (SPI and QPI)";
constexpr const char* kFv4Byte = "W25Q256FV datasheet, Instruction Set Tables 1-6, 8.2.x (ADS, EAR)";
constexpr const char* kJv4Byte = "W25Q256JV datasheet, Instruction Set Table 1 (12h, 21h)";
constexpr const char* kJesd216 = "JESD216, Read SFDP (5Ah): 24-bit address, 8 dummy clocks";

using I = SpiNorFlash::Instruction;
constexpr I kInstructions[] = {
    {0x06, Op::WriteEnable, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x04, Op::WriteDisable, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x05, Op::ReadStatus1, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x35, Op::ReadStatus2, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x15, Op::ReadStatus3, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x01, Op::WriteStatus1, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x31, Op::WriteStatus2, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x11, Op::WriteStatus3, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x02, Op::PageProgram, true, true, Address::ByMode, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x12, Op::PageProgram, true, false, Address::Four, 1, 0, 0, 0, 1,
     kLargePart | kFourByteProgramErase, kJv4Byte},
    {0x20, Op::SectorErase, true, true, Address::ByMode, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x21, Op::SectorErase, true, false, Address::Four, 1, 0, 0, 0, 1,
     kLargePart | kFourByteProgramErase, kJv4Byte},
    // Read (03h) is not in the QPI set; Fast Read (0Bh) in QPI takes the
    // dummy clocks of the default read parameters (2).
    {0x03, Op::Read, true, false, Address::ByMode, 1, 0, 0, 0, 1, kAnyPart, kFvSpi},
    {0x13, Op::Read, true, false, Address::Four, 1, 0, 0, 0, 1, kLargePart, kFv4Byte},
    {0x0B, Op::Read, true, true, Address::ByMode, 1, 0, 8, 2, 1, kAnyPart, kFvBoth},
    {0x0C, Op::Read, true, false, Address::Four, 1, 0, 8, 0, 1, kLargePart, kFv4Byte},
    // Fast Read Quad I/O: the address and M7-M0 on four lines, then 4 dummy
    // clocks in SPI (2 in QPI), data on four lines. M5-4 = (1,0) makes the
    // next frame a read of its own without the instruction.
    {0xEB, Op::FastReadQuadIo, true, true, Address::ByMode, 4, 2, 4, 2, 4, kAnyPart, kFvBoth},
    {0xEC, Op::FastReadQuadIo, true, true, Address::Four, 4, 2, 4, 2, 4, kLargePart, kFv4Byte},
    // 90h in 4-byte mode takes a 4-byte address like every addressed
    // instruction of that mode (W25Q256FV Instruction Set Tables 3 and 6).
    {0x90, Op::ReadId, true, true, Address::ByMode, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x9F, Op::JedecId, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x5A, Op::Sfdp, true, false, Address::Three, 1, 0, 8, 0, 1, kAnyPart, kJesd216},
    // Enter QPI needs the quad enable bit (status register 2 bit 1).
    {0x38, Op::EnterQpi, true, false, Address::None, 1, 0, 0, 0, 1, kQpiPart, kFvSpi},
    {0xFF, Op::ExitQpi, false, true, Address::None, 1, 0, 0, 0, 1, kQpiPart, kFvBoth},
    {0xB7, Op::Enter4Byte, true, true, Address::None, 1, 0, 0, 0, 1, kLargePart, kFv4Byte},
    {0xE9, Op::Exit4Byte, true, true, Address::None, 1, 0, 0, 0, 1, kLargePart, kFv4Byte},
    {0xC8, Op::ReadExtendedAddress, true, true, Address::None, 1, 0, 0, 0, 1, kLargePart, kFv4Byte},
    // Needs a write enable first, as the status writes do.
    {0xC5, Op::WriteExtendedAddress, true, true, Address::None, 1, 0, 0, 0, 1, kLargePart,
     kFv4Byte},
    // Enable Reset then Reset, in SPI and in QPI; anything else between the
    // two cancels the enable.
    {0x66, Op::ResetEnable, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
    {0x99, Op::Reset, true, true, Address::None, 1, 0, 0, 0, 1, kAnyPart, kFvBoth},
};

const I* Find(uint8_t opcode, bool qpi) {
  for (const I& i : kInstructions) {
    if (i.opcode == opcode && (qpi ? i.qpi : i.spi)) return &i;
  }
  return nullptr;
}

bool IsStatusRead(Op op) { return op == Op::ReadStatus1 || op == Op::ReadStatus2 || op == Op::ReadStatus3; }

// Status register bits (W25Q64FV / W25Q256FV datasheets, 7.1 Status Registers).
constexpr uint8_t kSr2QuadEnable = 1u << 1;  // QE
constexpr uint8_t kSr3Ads = 1u << 0;         // current address mode, read-only
constexpr uint8_t kSr3Adp = 1u << 1;         // power-up address mode, non-volatile

unsigned Log2(uint32_t value) {
  unsigned n = 0;
  while ((uint32_t{1} << (n + 1)) <= value && n < 31) ++n;
  return n;
}

void Put32(std::vector<uint8_t>& table, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) table[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The SFDP area (JESD216): the "SFDP" signature, the revision and the
// parameter headers, then the basic flash parameter table (revision 1.0, 9
// DWORDs, as the W25Q..FV parts carry it at 0x80). A part with the 4-byte
// program and erase instructions also lists them in a 4-byte address
// instruction table (JESD216B, parameter ID FF84h), the header then at
// revision 1.6. DWORDs, bit for bit:
//  1: 4 KB erase uniform (bits 1-0 = 01), write granularity >= 64 bytes
//     (bit 2), 4 KB erase 20h (bits 15-8), 1-1-2 (bit 16), address bytes 3
//     only (bits 18-17 = 00) or 3 or 4 (01), no DTR, 1-2-2, 1-4-4, 1-1-4;
//  2: density in bits minus 1;
//  3: 1-4-4 EBh with 2 mode and 4 dummy clocks, 1-1-4 6Bh with 8 dummy;
//  4: 1-1-2 3Bh with 8 dummy, 1-2-2 BBh with 2 mode and 2 dummy;
//  5: 2-2-2 not supported (bit 0), 4-4-4 (bit 4) when the part has QPI;
//  6: 2-2-2 read: none;
//  7: 4-4-4 read EBh with 2 mode and 2 dummy clocks (none without QPI);
//  8, 9: erase types 4 KB 20h, 32 KB 52h, 64 KB D8h.
std::vector<uint8_t> BuildSfdp(const SpiNorPart& part, uint32_t capacity) {
  std::vector<uint8_t> table(256, 0xFF);
  const bool large = capacity > (uint32_t{1} << 24);
  const bool fourByteTable = large && part.fourByteProgramErase;
  std::memcpy(table.data(), "SFDP", 4);
  table[4] = fourByteTable ? 6 : 0;  // minor revision
  table[5] = 1;                      // major revision
  table[6] = fourByteTable ? 1 : 0;  // parameter headers minus 1
  table[7] = 0xFF;
  // Parameter header 0: the basic flash parameter table.
  const uint8_t basic[8] = {0x00, 0x00, 0x01, 9, 0x80, 0x00, 0x00, 0xFF};
  std::memcpy(&table[8], basic, 8);
  Put32(table, 0x80, 0xFF0120E5u | (0xF1u << 16) | (large ? 1u << 17 : 0));
  Put32(table, 0x84, capacity * 8u - 1);
  Put32(table, 0x88, 0x6B08EB44);
  Put32(table, 0x8C, 0xBB423B08);
  Put32(table, 0x90, part.qpi ? 0xFFFFFFFE : 0xFFFFFFEE);
  Put32(table, 0x94, 0xFF00FFFF);
  Put32(table, 0x98, part.qpi ? 0xEB42FFFF : 0xFF00FFFF);
  Put32(table, 0x9C, 0x520F200C);
  Put32(table, 0xA0, 0x0000D810);
  if (fourByteTable) {
    // Parameter header 1: ID FF84h, revision 1.0, 2 DWORDs at 0xC0. DWORD 1:
    // 13h (bit 0), 0Ch (bit 1), ECh (bit 5), 12h (bit 6), erase type 1 with
    // a 4-byte address (bit 9); DWORD 2: that erase's instruction, 21h.
    const uint8_t header[8] = {0x84, 0x00, 0x01, 2, 0xC0, 0x00, 0x00, 0xFF};
    std::memcpy(&table[16], header, 8);
    Put32(table, 0xC0, 0xFFF00263);
    Put32(table, 0xC4, 0xFFFFFF21);
  }
  return table;
}

}  // namespace

SpiNorPart W25Q256FVPart() {
  SpiNorPart part;
  part.id = 0x18EF;
  part.qpi = true;
  part.fourByteProgramErase = false;
  return part;
}

SpiNorFlash::SpiNorFlash(uint32_t capacity, SpiNorPart part)
    : part_(part), memory_(capacity, 0xFF), sfdp_(BuildSfdp(part, capacity)) {}

// ---- Volatile modes ----------------------------------------------------------------

void SpiNorFlash::SetModes(const SpiNorModes& modes) {
  modes_ = SpiNorModes{};
  modes_.continuousRead = modes.continuousRead;
  modes_.continuousFourByte = modes.continuousFourByte && largePart();
  modes_.qpi = modes.qpi && part_.qpi;
  modes_.fourByteAddress = modes.fourByteAddress && largePart();
  modes_.extendedAddress = largePart() ? modes.extendedAddress : 0;
  // Quad reads and QPI only run with the quad enable bit set.
  if (modes_.continuousRead || modes_.qpi) status_[1] |= kSr2QuadEnable;
}

void SpiNorFlash::PowerOn() {
  modes_ = SpiNorModes{};
  modes_.fourByteAddress = largePart() && (status_[2] & kSr3Adp) != 0;
  writeEnabled_ = false;
  resetEnabled_ = false;
  selected_ = false;
  clocks_.clear();
  busy_ = 0;
  busyUntil_ = clock_ ? *clock_ : 0;
}

// The software reset: every volatile setting back to its power-on value
// (continuous read mode bits, QPI, the address mode from ADP, the extended
// address register, WEL), then tRST with no command taken.
void SpiNorFlash::Reset() {
  PowerOn();
  ++counters_.resets;
  if (clock_) busyUntil_ = *clock_ + part_.resetSeconds;
}

// ---- Whole operations ------------------------------------------------------------

bool SpiNorFlash::IsProtected(uint32_t address) const {
  uint8_t sr1 = status_[0];
  uint32_t bp = (sr1 >> 2) & 7;
  bool bottom = (sr1 & 0x20) != 0;
  bool sectors = (sr1 & 0x40) != 0;
  bool complement = (status_[1] & 0x40) != 0;
  uint64_t capacity = memory_.size();
  uint64_t size = 0;
  if (bp == 7) {
    size = capacity;
  } else if (bp != 0) {
    size = sectors ? std::min<uint64_t>(uint64_t{4096} << (bp - 1), 32768)
                   : std::min<uint64_t>(capacity, (capacity / 64) << (bp - 1));
  }
  bool inside = bottom ? address < size : address >= capacity - size;
  if (size == 0) inside = false;
  return complement ? !inside : inside;
}

void SpiNorFlash::EraseSector(uint32_t address) {
  uint32_t sector = (address % memory_.size()) & ~(kSectorSize - 1);
  ++counters_.sectorErases;
  if (IsProtected(sector)) return;
  memory_.ResetBlock(sector);
  const uint8_t stuck = 0x00;
  for (auto it = stuck_.lower_bound(sector); it != stuck_.end() && *it < sector + kSectorSize; ++it) {
    memory_.Write(*it, &stuck, 1);
  }
}

void SpiNorFlash::ProgramPage(uint32_t address, const uint8_t* data, size_t length) {
  address %= memory_.size();
  uint32_t page = address & ~(kPageSize - 1);
  ++counters_.pagePrograms;
  if (IsProtected(page)) return;
  if ((address - page) + length > kPageSize) ++counters_.crossedPage;
  // The page buffer keeps the last byte sent for each position.
  uint8_t buffer[kPageSize];
  std::memset(buffer, 0xFF, sizeof buffer);
  for (size_t i = 0; i < length; ++i) buffer[(address - page + i) % kPageSize] &= data[i];
  memory_.And(page, buffer, kPageSize);
}

bool SpiNorFlash::WriteStatus(int index, uint8_t value, bool writeEnabled) {
  if (index < 0 || index > 2) return false;
  if (part_.statusWriteNeedsWriteEnable && !writeEnabled) {
    ++counters_.ignoredWithoutWriteEnable;
    return false;
  }
  ++counters_.statusWrites;
  if (index == 0) {
    status_[0] = static_cast<uint8_t>((status_[0] & 0x03) | (value & 0xFC));
  } else if (index == 1) {
    status_[1] = value;
  } else {
    status_[2] = static_cast<uint8_t>((status_[2] & kSr3Ads) | (value & ~kSr3Ads));
  }
  return true;
}

void SpiNorFlash::SetClock(const double* seconds) {
  // A program or erase started on the old clock has ended by the time anyone
  // looks again: the part finishes on its own.
  clock_ = seconds;
  busy_ = 0;
  busyUntil_ = clock_ ? *clock_ : 0;
}

void SpiNorFlash::StartBusy(double seconds) {
  if (clock_) {
    busyUntil_ = *clock_ + seconds;
  } else {
    busy_ = part_.busyPolls;
  }
  everBusy_ = true;
}

bool SpiNorFlash::Available(const Instruction& instruction) const {
  if ((instruction.needs & kLargePart) && !largePart()) return false;
  if ((instruction.needs & kFourByteProgramErase) && !part_.fourByteProgramErase) return false;
  if ((instruction.needs & kQpiPart) && !part_.qpi) return false;
  return true;
}

// ---- Chip-select frames --------------------------------------------------------------

namespace {
// A page program keeps at most a page of data plus its header; a read may
// run on for ever. Samples past this are not kept (nothing decodes them).
constexpr size_t kKeptClocks = 8 * (8 + 64 * 1024);
}  // namespace

void SpiNorFlash::Select() {
  selected_ = true;
  clocks_.clear();
  ++counters_.frames;
}

void SpiNorFlash::Write(const uint8_t* data, size_t length, unsigned lines) {
  if (!selected_) return;
  if (lines != 2 && lines != 4) lines = 1;
  const unsigned perByte = 8 / lines;
  const uint8_t undriven = static_cast<uint8_t>(0xF & ~((1u << lines) - 1));
  for (size_t i = 0; i < length && clocks_.size() < kKeptClocks; ++i) {
    for (unsigned c = 0; c < perByte; ++c) {
      const unsigned shift = 8 - lines * (c + 1);
      clocks_.push_back(static_cast<uint8_t>(undriven | ((data[i] >> shift) & ((1u << lines) - 1))));
    }
  }
}

void SpiNorFlash::Clocks(size_t count) {
  if (!selected_) return;
  clocks_.resize(std::min(kKeptClocks, clocks_.size() + count), 0xF);
}

// `count` clocks from `fromClock` on `lines` lines, MSB first.
uint32_t SpiNorFlash::Bits(size_t fromClock, size_t count, unsigned lines) const {
  uint32_t value = 0;
  for (size_t c = 0; c < count; ++c) {
    value = value << lines | (Sample(fromClock + c) & ((1u << lines) - 1));
  }
  return value;
}

SpiNorFlash::Frame SpiNorFlash::Decode() const {
  Frame frame;
  size_t at = 0;
  const Instruction* instruction = nullptr;
  if (modes_.continuousRead) {
    instruction = Find(modes_.continuousFourByte ? 0xEC : 0xEB, modes_.qpi);
    frame.continuous = true;
  } else {
    const unsigned lines = modes_.qpi ? 4 : 1;
    const size_t clocks = 8 / lines;
    if (clocks_.size() < clocks) return frame;
    instruction = Find(static_cast<uint8_t>(Bits(0, clocks, lines)), modes_.qpi);
    if (instruction && !Available(*instruction)) instruction = nullptr;
    // Without the quad enable bit IO2 and IO3 are WP# and HOLD#: the part
    // takes no Fast Read Quad I/O.
    if (instruction && instruction->op == Op::FastReadQuadIo && !modes_.qpi &&
        !(status_[1] & kSr2QuadEnable)) {
      instruction = nullptr;
    }
    at = clocks;
  }
  if (!instruction) return frame;
  frame.instruction = instruction;
  switch (instruction->address) {
    case Address::None: frame.addressBytes = 0; break;
    case Address::Three: frame.addressBytes = 3; break;
    case Address::Four: frame.addressBytes = 4; break;
    case Address::ByMode: frame.addressBytes = modes_.fourByteAddress ? 4 : 3; break;
  }
  const unsigned addressLines = modes_.qpi ? 4 : instruction->addressLines;
  const size_t addressClocks = frame.addressBytes * 8 / addressLines;
  if (clocks_.size() < at + addressClocks) return frame;
  frame.address = Bits(at, addressClocks, addressLines);
  at += addressClocks;
  if (instruction->modeClocks) {
    if (clocks_.size() >= at + instruction->modeClocks) {
      frame.modeBits = static_cast<int>(Bits(at, instruction->modeClocks, 4));
    }
    at += instruction->modeClocks;
  }
  at += modes_.qpi ? instruction->dummyQpi : instruction->dummySpi;
  frame.headerComplete = true;
  frame.dataFrom = at;
  frame.dataLines = modes_.qpi ? 4 : instruction->dataLines;
  return frame;
}

// A 3-byte address in 3-byte mode gets A31-A24 from the extended address
// register; the counter runs on from there and wraps at the array's end.
uint32_t SpiNorFlash::ArrayAddress(const Frame& frame) const {
  uint32_t address = frame.address;
  if (frame.addressBytes == 3 && largePart()) address |= uint32_t{modes_.extendedAddress} << 24;
  return address;
}

uint8_t SpiNorFlash::OutputByte(const Frame& frame, uint64_t index) {
  const Op op = frame.instruction->op;
  if (busy() && !IsStatusRead(op)) return 0xFF;  // a busy part drives nothing
  switch (op) {
    case Op::ReadStatus1:
      return static_cast<uint8_t>((status_[0] & 0xFC) | (writeEnabled_ ? 0x02 : 0) |
                                  (busy() ? 0x01 : 0));
    case Op::ReadStatus2: return status_[1];
    case Op::ReadStatus3:
      return static_cast<uint8_t>((status_[2] & ~kSr3Ads) | (modes_.fourByteAddress ? kSr3Ads : 0));
    case Op::Read:
    case Op::FastReadQuadIo: {
      uint8_t byte = 0xFF;
      memory_.Read(static_cast<uint32_t>((ArrayAddress(frame) + index) % memory_.size()), &byte, 1);
      return byte;
    }
    case Op::ReadId: {
      // Manufacturer, then device, alternating; address bit 0 swaps them.
      const bool device = ((index + (frame.address & 1)) & 1) != 0;
      return static_cast<uint8_t>(device ? part_.id >> 8 : part_.id & 0xFF);
    }
    case Op::JedecId: {
      // Manufacturer, memory type 40h, capacity as log2 of the bytes.
      const uint8_t id[3] = {static_cast<uint8_t>(part_.id & 0xFF), 0x40,
                             static_cast<uint8_t>(Log2(memory_.size()))};
      return index < 3 ? id[index] : 0xFF;
    }
    case Op::Sfdp: {
      const uint64_t at = frame.address + index;
      return at < sfdp_.size() ? sfdp_[at] : 0xFF;
    }
    case Op::ReadExtendedAddress: return modes_.extendedAddress;
    default: return 0xFF;
  }
}

void SpiNorFlash::Read(uint8_t* out, size_t length, unsigned lines) {
  std::memset(out, 0xFF, length);  // nothing driven: the lines float high
  if (!selected_) return;
  if (lines != 2 && lines != 4) lines = 1;
  const unsigned perByte = 8 / lines;
  const size_t first = clocks_.size();
  // The controller drives nothing while it reads.
  Clocks(length * perByte);
  const Frame frame = Decode();
  if (!frame.instruction || !frame.headerComplete) return;
  const size_t dataLines = frame.dataLines;
  // The part's lines at clock `c`: IO3-IO0, high where it drives nothing.
  auto drive = [&](size_t c) -> uint8_t {
    if (c < frame.dataFrom) return 0xF;
    const uint64_t k = c - frame.dataFrom;
    const uint8_t byte = OutputByte(frame, k * dataLines / 8);
    if (dataLines == 4) return static_cast<uint8_t>((k & 1) ? byte & 0xF : byte >> 4);
    const unsigned bit = (byte >> (7 - k % 8)) & 1;
    return static_cast<uint8_t>(0xD | bit << 1);  // DO is IO1
  };
  // The usual case: the controller reads as the part drives, byte-aligned.
  if (lines == dataLines && first >= frame.dataFrom && (first - frame.dataFrom) % perByte == 0) {
    const uint64_t index = (first - frame.dataFrom) / perByte;
    for (size_t i = 0; i < length; ++i) out[i] = OutputByte(frame, index + i);
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    for (unsigned c = 0; c < perByte; ++c) {
      const uint8_t lineValues = drive(first + i * perByte + c);
      const uint8_t sampled = lines == 4   ? lineValues
                              : lines == 2 ? (lineValues & 3)
                                           : ((lineValues >> 1) & 1);
      byte = static_cast<uint8_t>(byte << lines | sampled);
    }
    out[i] = byte;
  }
}

std::vector<uint8_t> SpiNorFlash::DataBytes(const Frame& frame) const {
  std::vector<uint8_t> data;
  const size_t perByte = 8 / frame.dataLines;
  for (size_t c = frame.dataFrom; c + perByte <= clocks_.size(); c += perByte) {
    data.push_back(static_cast<uint8_t>(Bits(c, perByte, frame.dataLines)));
  }
  return data;
}

void SpiNorFlash::Deselect() {
  if (!selected_) return;
  selected_ = false;
  if (clocks_.empty()) return;
  const Frame frame = Decode();
  if (!frame.instruction) {
    // Not an instruction in this protocol (or too few clocks for one): the
    // part ignores the frame.
    ++counters_.ignoredInMode;
    resetEnabled_ = false;
    return;
  }
  Execute(frame);
  clocks_.clear();
}

void SpiNorFlash::Execute(const Frame& frame) {
  const Op op = frame.instruction->op;
  const bool resetWasEnabled = resetEnabled_;
  resetEnabled_ = false;
  if (IsStatusRead(op)) {
    if (op == Op::ReadStatus1) {
      ++counters_.statusPolls;
      if (busy_ > 0) --busy_;
    }
    return;
  }
  if (busy()) {
    ++counters_.ignoredWhileBusy;
    return;
  }
  // In 4-byte mode A31-A24 of every addressed instruction also go to the
  // extended address register (W25Q256FV datasheet, 7.x Extended Address
  // Register).
  if (frame.headerComplete && frame.instruction->address == Address::ByMode &&
      frame.addressBytes == 4 && largePart()) {
    modes_.extendedAddress = static_cast<uint8_t>(frame.address >> 24);
  }
  if (op == Op::FastReadQuadIo) {
    // The mode bits, once clocked, decide whether the next frame is a read too.
    if (frame.modeBits >= 0) {
      modes_.continuousRead = (frame.modeBits & 0x30) == 0x20;
      modes_.continuousFourByte = modes_.continuousRead && frame.instruction->opcode == 0xEC;
    }
    return;
  }
  const size_t clocks = clocks_.size();
  const bool wholeHeader = frame.headerComplete && clocks >= frame.dataFrom;
  // Write, program and erase instructions end on a byte boundary, or the
  // part ignores them (W25Q64FV / W25Q256FV datasheets, 8.1 Instructions).
  const bool byteBoundary =
      wholeHeader && (clocks - frame.dataFrom) % (8 / frame.dataLines) == 0;
  switch (op) {
    case Op::WriteEnable: writeEnabled_ = true; return;
    case Op::WriteDisable: writeEnabled_ = false; return;
    case Op::PageProgram: {
      if (!byteBoundary) return;
      if (!writeEnabled_) {
        ++counters_.ignoredWithoutWriteEnable;
        return;
      }
      const std::vector<uint8_t> data = DataBytes(frame);
      ProgramPage(ArrayAddress(frame), data.data(), data.size());
      writeEnabled_ = false;
      StartBusy(part_.pageProgramSeconds);
      return;
    }
    case Op::SectorErase:
      if (!wholeHeader || clocks != frame.dataFrom) return;  // a frame of the wrong length is ignored
      if (!writeEnabled_) {
        ++counters_.ignoredWithoutWriteEnable;
        return;
      }
      EraseSector(ArrayAddress(frame));
      writeEnabled_ = false;
      StartBusy(part_.sectorEraseSeconds);
      return;
    case Op::WriteStatus1:
    case Op::WriteStatus2:
    case Op::WriteStatus3: {
      if (!byteBoundary || clocks == frame.dataFrom) return;
      const int index = op == Op::WriteStatus1 ? 0 : op == Op::WriteStatus2 ? 1 : 2;
      if (WriteStatus(index, DataBytes(frame)[0], writeEnabled_)) {
        writeEnabled_ = false;
        StartBusy(part_.statusWriteSeconds);
      }
      return;
    }
    case Op::EnterQpi:
      if (status_[1] & kSr2QuadEnable) modes_.qpi = true;
      return;
    case Op::ExitQpi: modes_.qpi = false; return;
    case Op::Enter4Byte: modes_.fourByteAddress = true; return;
    case Op::Exit4Byte: modes_.fourByteAddress = false; return;
    case Op::WriteExtendedAddress:
      if (!byteBoundary || clocks == frame.dataFrom) return;
      if (!writeEnabled_) {
        ++counters_.ignoredWithoutWriteEnable;
        return;
      }
      modes_.extendedAddress = DataBytes(frame)[0];
      writeEnabled_ = false;
      return;
    case Op::ResetEnable: resetEnabled_ = true; return;
    case Op::Reset:
      if (resetWasEnabled) Reset();
      return;
    default: return;  // reads: nothing to do once chip select rises
  }
}

}  // namespace talvox
