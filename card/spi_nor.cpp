// The serial NOR flash's command decoder.
#include "card/spi_nor.h"

#include <algorithm>
#include <cstring>

namespace talvox {
namespace {

enum : uint8_t {
  kWriteStatus1 = 0x01,
  kPageProgram = 0x02,
  kRead = 0x03,
  kWriteDisable = 0x04,
  kReadStatus1 = 0x05,
  kWriteEnable = 0x06,
  kPageProgram4 = 0x12,
  kRead4 = 0x13,
  kReadStatus3 = 0x15,
  kSectorErase = 0x20,
  kSectorErase4 = 0x21,
  kWriteStatus2 = 0x31,
  kReadStatus2 = 0x35,
  kReadId = 0x90,
};

bool IsStatusRead(uint8_t opcode) {
  return opcode == kReadStatus1 || opcode == kReadStatus2 || opcode == kReadStatus3;
}

bool IsFourByteCommand(uint8_t opcode) {
  return opcode == kRead4 || opcode == kPageProgram4 || opcode == kSectorErase4;
}

}  // namespace

SpiNorFlash::SpiNorFlash(uint32_t capacity, SpiNorPart part)
    : part_(part), memory_(capacity, 0xFF) {}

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
  if (index < 0 || index > 1) return false;
  if (part_.statusWriteNeedsWriteEnable && !writeEnabled) {
    ++counters_.ignoredWithoutWriteEnable;
    return false;
  }
  ++counters_.statusWrites;
  if (index == 0) {
    status_[0] = static_cast<uint8_t>((status_[0] & 0x03) | (value & 0xFC));
  } else {
    status_[1] = value;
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

size_t SpiNorFlash::AddressBytes(uint8_t opcode) const {
  if (IsFourByteCommand(opcode)) return 4;
  return opcode == kPageProgram || opcode == kRead || opcode == kSectorErase || opcode == kReadId ? 3
                                                                                                   : 0;
}

// A flash above 16 MB starts in 3-byte address mode with its extended address
// register at 0: the 3-byte commands reach the lowest 16 MB only, the rest
// takes the 4-byte address commands, which work in that mode too. Smaller
// flashes have no such commands.
bool SpiNorFlash::Knows(uint8_t opcode) const {
  return !IsFourByteCommand(opcode) || memory_.size() > (uint32_t{1} << 24);
}

void SpiNorFlash::Select() {
  selected_ = true;
  ignored_ = false;
  in_.clear();
  readOffset_ = 0;
  ++counters_.frames;
}

void SpiNorFlash::Write(const uint8_t* data, size_t length) {
  if (!selected_) return;
  // A page program keeps at most a page of data plus its header.
  for (size_t i = 0; i < length; ++i) {
    if (in_.size() < 5 + 64 * 1024) in_.push_back(data[i]);
  }
}

void SpiNorFlash::Read(uint8_t* out, size_t length) {
  std::memset(out, 0xFF, length);  // nothing driven: the line floats high
  if (!selected_ || in_.empty()) return;
  const uint8_t opcode = in_[0];
  if (busy() && !IsStatusRead(opcode)) return;
  if (!Knows(opcode)) return;
  const size_t addressBytes = AddressBytes(opcode);
  if (in_.size() < 1 + addressBytes) return;
  uint32_t address = 0;
  for (size_t i = 0; i < addressBytes; ++i) address = address << 8 | in_[1 + i];
  for (size_t i = 0; i < length; ++i, ++readOffset_) {
    switch (opcode) {
      case kReadStatus1:
        out[i] = static_cast<uint8_t>((status_[0] & 0xFC) | (writeEnabled_ ? 0x02 : 0) |
                                      (busy() ? 0x01 : 0));
        break;
      case kReadStatus2: out[i] = status_[1]; break;
      case kReadStatus3: out[i] = status_[2]; break;
      case kRead:
      case kRead4: {
        // The address counter runs on past 16 MB and wraps at the array's end.
        uint32_t at = static_cast<uint32_t>((address + readOffset_) % memory_.size());
        memory_.Read(at, &out[i], 1);
        break;
      }
      case kReadId: {
        // Manufacturer, then device, alternating; address bit 0 swaps them.
        bool device = ((readOffset_ + (address & 1)) & 1) != 0;
        out[i] = static_cast<uint8_t>(device ? part_.id >> 8 : part_.id & 0xFF);
        break;
      }
      default:
        break;
    }
  }
}

void SpiNorFlash::Deselect() {
  if (!selected_) return;
  selected_ = false;
  if (in_.empty()) return;
  const uint8_t opcode = in_[0];
  if (IsStatusRead(opcode)) {
    if (opcode == kReadStatus1) {
      ++counters_.statusPolls;
      if (busy_ > 0) --busy_;
    }
    return;
  }
  if (busy()) {
    ++counters_.ignoredWhileBusy;
    return;
  }
  if (!Knows(opcode)) return;
  const size_t addressBytes = AddressBytes(opcode);
  const size_t header = 1 + addressBytes;
  uint32_t address = 0;
  if (in_.size() >= header) {
    for (size_t i = 0; i < addressBytes; ++i) address = address << 8 | in_[1 + i];
  }
  switch (opcode) {
    case kWriteEnable:
      writeEnabled_ = true;
      return;
    case kWriteDisable:
      writeEnabled_ = false;
      return;
    case kPageProgram:
    case kPageProgram4:
      if (in_.size() < header) return;
      if (!writeEnabled_) {
        ++counters_.ignoredWithoutWriteEnable;
        return;
      }
      ProgramPage(address, in_.data() + header, in_.size() - header);
      writeEnabled_ = false;
      StartBusy(part_.pageProgramSeconds);
      return;
    case kSectorErase:
    case kSectorErase4:
      if (in_.size() != header) return;  // a frame of the wrong length is ignored
      if (!writeEnabled_) {
        ++counters_.ignoredWithoutWriteEnable;
        return;
      }
      EraseSector(address);
      writeEnabled_ = false;
      StartBusy(part_.sectorEraseSeconds);
      return;
    case kWriteStatus1:
    case kWriteStatus2:
      if (in_.size() < 2) return;
      if (WriteStatus(opcode == kWriteStatus1 ? 0 : 1, in_[1], writeEnabled_)) {
        writeEnabled_ = false;
        StartBusy(part_.statusWriteSeconds);
      }
      return;
    default:
      return;
  }
}

}  // namespace talvox
