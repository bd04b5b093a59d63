// Sparse byte storage and the virtual card's state file.
//
// State file (all numbers little-endian):
//   0     8   magic "TVXCARD1"
//   8     4   flash capacity in bytes when saved
//   12    4   S, the number of stored flash sectors
//   16    3   status registers 1, 2, 3
//   19    1   0
//   20 1024   fuse words 0-255
//   1044      S records: sector address (4) and its 4096 bytes
//   end   4   CRC-32/JAMCRC of everything before it
// Only sectors that hold something other than 0xFF are stored, so the file of
// an 8 MB card is about as large as its firmware.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "card/virtual_card.h"
#include "base/byte_order.h"
#include "package/crc32.h"
#include "base/file_io.h"
#include "base/utf8_path.h"

namespace talvox {
namespace {

constexpr char kStateMagic[8] = {'T', 'V', 'X', 'C', 'A', 'R', 'D', '1'};
constexpr size_t kStateHeaderSize = 20 + 4 * kCardFuseWords;
constexpr size_t kBlockSize = kCardSectorSize;
// The state of the largest flash a card can have (capacity code 0x19, 64 MB)
// with every sector in use; anything larger is not a state file, and is not
// read into memory to find that out.
constexpr uint64_t kLargestCapacity = 64u << 20;
constexpr uint64_t kMaxStateFileSize =
    kStateHeaderSize + kLargestCapacity / kBlockSize * (4 + kBlockSize) + 4;

void PutLe32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

// ---- SparseMemory ---------------------------------------------------------------

SparseMemory::SparseMemory(uint32_t size, uint8_t fill)
    : size_(size), fill_(fill), blocks_((size + kBlockSize - 1) / kBlockSize) {}

uint8_t* SparseMemory::Block(uint32_t index) {
  auto& block = blocks_[index];
  if (!block) {
    block.reset(new uint8_t[kBlockSize]);
    std::memset(block.get(), fill_, kBlockSize);
  }
  return block.get();
}

void SparseMemory::Read(uint32_t address, uint8_t* out, size_t length) const {
  while (length > 0) {
    uint32_t index = address / kBlockSize;
    uint32_t offset = address % kBlockSize;
    size_t chunk = std::min<size_t>(length, kBlockSize - offset);
    if (address >= size_) {
      std::memset(out, fill_, length);
      return;
    }
    chunk = std::min<size_t>(chunk, size_ - address);
    if (blocks_[index]) {
      std::memcpy(out, blocks_[index].get() + offset, chunk);
    } else {
      std::memset(out, fill_, chunk);
    }
    out += chunk;
    address += static_cast<uint32_t>(chunk);
    length -= chunk;
  }
}

void SparseMemory::Write(uint32_t address, const uint8_t* data, size_t length) {
  while (length > 0 && address < size_) {
    uint32_t offset = address % kBlockSize;
    size_t chunk = std::min<size_t>({length, kBlockSize - offset, size_t{size_ - address}});
    std::memcpy(Block(address / kBlockSize) + offset, data, chunk);
    data += chunk;
    address += static_cast<uint32_t>(chunk);
    length -= chunk;
  }
}

void SparseMemory::And(uint32_t address, const uint8_t* data, size_t length) {
  while (length > 0 && address < size_) {
    uint32_t offset = address % kBlockSize;
    size_t chunk = std::min<size_t>({length, kBlockSize - offset, size_t{size_ - address}});
    // Programming all-ones changes nothing; do not allocate a block for it.
    bool changes = false;
    for (size_t i = 0; i < chunk && !changes; ++i) changes = data[i] != 0xFF;
    if (changes) {
      uint8_t* block = Block(address / kBlockSize) + offset;
      for (size_t i = 0; i < chunk; ++i) block[i] &= data[i];
    }
    data += chunk;
    address += static_cast<uint32_t>(chunk);
    length -= chunk;
  }
}

void SparseMemory::ResetBlock(uint32_t address) {
  if (address < size_) blocks_[address / kBlockSize].reset();
}

void SparseMemory::Clear() {
  for (auto& block : blocks_) block.reset();
}

size_t SparseMemory::AllocatedBlocks() const {
  return static_cast<size_t>(
      std::count_if(blocks_.begin(), blocks_.end(), [](const auto& block) { return !!block; }));
}

void SparseMemory::ForEachBlock(const std::function<void(uint32_t, const uint8_t*)>& visit) const {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i]) visit(static_cast<uint32_t>(i * kBlockSize), blocks_[i].get());
  }
}

// ---- State file -------------------------------------------------------------------

bool VirtualCard::SaveStateLocked(std::string* error) {
  if (config_.stateFile.empty()) return true;
  std::vector<uint8_t> bytes(kStateMagic, kStateMagic + sizeof kStateMagic);
  PutLe32(&bytes, flash_.size());
  size_t countAt = bytes.size();
  PutLe32(&bytes, 0);
  bytes.insert(bytes.end(), statusRegisters_, statusRegisters_ + 3);
  bytes.push_back(0);
  for (uint32_t fuse : fuses_) PutLe32(&bytes, fuse);
  uint32_t sectors = 0;
  flash_.ForEachBlock([&](uint32_t address, const uint8_t* data) {
    // A block that was programmed with all-ones is erased flash: skip it.
    if (std::all_of(data, data + kBlockSize, [](uint8_t b) { return b == 0xFF; })) return;
    PutLe32(&bytes, address);
    bytes.insert(bytes.end(), data, data + kBlockSize);
    ++sectors;
  });
  for (int i = 0; i < 4; ++i) bytes[countAt + i] = static_cast<uint8_t>(sectors >> (8 * i));
  PutLe32(&bytes, Crc32Update(bytes.data(), bytes.size(), 0xFFFFFFFF));
  std::string failure;
  if (!WriteFileAtomically(config_.stateFile, bytes.data(), bytes.size(), FileAccess::OwnerOnly,
                           &failure)) {
    if (error) *error = failure;
    return false;
  }
  dirty_ = false;
  changesSinceSave_ = 0;
  lastSaveUs_ = clock_.NowUs();
  ++counters_.stateSaves;
  return true;
}

bool VirtualCard::SaveState(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SaveStateLocked(error);
}

bool VirtualCard::FlushState(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dirty_ || SaveStateLocked(error);
}

bool VirtualCard::LoadState(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.stateFile.empty()) return true;
  std::error_code ec;
  if (!std::filesystem::exists(PathFromUtf8(config_.stateFile), ec)) return true;  // a new card
  auto fail = [&](const std::string& why) {
    if (error) *error = config_.stateFile + ": " + why;
    return false;
  };
  std::vector<uint8_t> bytes;
  std::string failure;
  if (!ReadFileBounded(config_.stateFile, kMaxStateFileSize, &bytes, &failure)) {
    if (error) *error = failure;
    return false;
  }
  if (bytes.size() < kStateHeaderSize + 4 || std::memcmp(bytes.data(), kStateMagic, 8) != 0) {
    return fail("不是虚拟声卡的状态文件");
  }
  size_t body = bytes.size() - 4;
  if (Crc32Update(bytes.data(), body, 0xFFFFFFFF) != GetLe32(bytes.data() + body)) {
    return fail("校验值不符 (文件已损坏)");
  }
  uint32_t sectors = GetLe32(bytes.data() + 12);
  if ((body - kStateHeaderSize) / (4 + kBlockSize) != sectors ||
      (body - kStateHeaderSize) % (4 + kBlockSize) != 0) {
    return fail("扇区数与文件大小不符");
  }
  // The flash part is the configuration's (--flash-id). A state saved from a
  // larger part would lose its upper sectors here and for good at the next
  // save, so it is refused; a smaller part's state fits and is taken.
  const uint32_t savedCapacity = GetLe32(bytes.data() + 8);
  if (savedCapacity > flash_.size()) {
    return fail("状态文件来自 " + std::to_string(savedCapacity) + " 字节的Flash, 大于 --flash-id 的 " +
                std::to_string(flash_.size()) + " 字节; 请使用保存时的 --flash-id");
  }
  const uint8_t* record = bytes.data() + kStateHeaderSize;
  for (uint32_t i = 0; i < sectors; ++i, record += 4 + kBlockSize) {
    uint32_t address = GetLe32(record);
    if (address % kBlockSize != 0) return fail("扇区地址没有对齐");
    if (address >= savedCapacity) return fail("扇区地址超出保存时的Flash容量");
  }
  flash_.Clear();
  record = bytes.data() + kStateHeaderSize;
  for (uint32_t i = 0; i < sectors; ++i, record += 4 + kBlockSize) {
    flash_.Write(GetLe32(record), record + 4, kBlockSize);
  }
  std::memcpy(statusRegisters_, bytes.data() + 16, 3);
  for (uint32_t word = 0; word < kCardFuseWords; ++word) {
    fuses_[word] = GetLe32(bytes.data() + 20 + 4 * word);
  }
  BurnUidIfBlankLocked();  // a state saved before the card had its ID
  dirty_ = false;
  changesSinceSave_ = 0;
  if (config_.startMode == CardStartMode::PowerOn) PowerOnLocked();
  return true;
}

bool VirtualCard::SaveFlashImage(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> image(flash_.size());
  flash_.Read(0, image.data(), image.size());
  std::string failure;
  if (!WriteFileAtomically(path, image.data(), image.size(), FileAccess::AsUmaskAllows, &failure)) {
    if (error) *error = failure;
    return false;
  }
  return true;
}

}  // namespace talvox
