// Byte storage in 4 KB blocks that exist only once written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace talvox {

// Byte storage in 4 KB blocks that exist only once written: an 8 MB flash costs
// what has been programmed. Unwritten bytes read as `fill`.
class SparseMemory {
 public:
  SparseMemory(uint32_t size, uint8_t fill);
  uint32_t size() const { return size_; }
  void Read(uint32_t address, uint8_t* out, size_t length) const;
  void Write(uint32_t address, const uint8_t* data, size_t length);
  // Programming a NOR flash: bits only go from 1 to 0.
  void And(uint32_t address, const uint8_t* data, size_t length);
  // Back to `fill` for the whole 4 KB block holding `address`.
  void ResetBlock(uint32_t address);
  void Clear();
  size_t AllocatedBlocks() const;
  // Each allocated block: its address and its 4096 bytes.
  void ForEachBlock(const std::function<void(uint32_t, const uint8_t*)>& visit) const;

 private:
  uint8_t* Block(uint32_t index);
  uint32_t size_;
  uint8_t fill_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

}  // namespace talvox
