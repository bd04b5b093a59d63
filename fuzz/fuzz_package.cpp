// libFuzzer target for the package checks and the "[CORE.BIN]" lookups on
// arbitrary bytes: the loader's validation, then the lookups on the same block
// whether or not it was accepted (they must be safe on any block), and an
// extraction into a small caller buffer so that the decoder's room limit is
// exercised as well.
//
//   fuzz_package fuzz/corpus/package
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "package/czip.h"
#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The block is a vector of exactly the input's size, so any read beyond it
  // is caught by AddressSanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  int verdict = talvox::ValidatePackage(bytes.data(), bytes.size());
  talvox::FirmwarePackage package(std::move(bytes));

  int32_t coreSize = talvox::FindCoreEntrySize(&package);
  if (verdict == talvox::kMsgNone && coreSize <= 0) std::abort();  // accepted without a payload

  const uint8_t* core = nullptr;
  int32_t length = 0;
  if (talvox::FindCoreEntry(&package, &core, &length)) {
    if (length != coreSize || core < package.data() ||
        core + length > package.data() + package.size()) {
      std::abort();
    }
  }
  if (talvox::ExtractCoreImage(&package, nullptr, 0) != coreSize) std::abort();

  // Decoding into 4 KiB of room: more than the room is refused, never written.
  std::vector<uint8_t> room(4096);
  uint8_t* out = room.data();
  int32_t result = talvox::ExtractCoreImage(&package, &out, static_cast<uint32_t>(room.size()));
  if (result > static_cast<int32_t>(room.size())) std::abort();
  return 0;
}
