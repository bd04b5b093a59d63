// Packages the benchmarks share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "package/pack/pack.h"
#include "package/package.h"
#include "tools/firmware_like.h"

namespace talvox {

inline std::unique_ptr<FirmwarePackage> MakePackage(const std::vector<uint8_t>& payload) {
  std::string error;
  std::vector<uint8_t> bytes =
      BuildPackage({{kCoreEntryName, PackCZip(payload.data(), payload.size())}}, &error);
  if (bytes.empty()) return nullptr;
  return std::make_unique<FirmwarePackage>(std::move(bytes));
}

// The largest firmware-like payload whose package stays under 128 KiB.
inline std::vector<uint8_t> LargestFirmwareLikePayload() {
  size_t low = 64 * 1024, high = 1024 * 1024;
  while (high - low > 4096) {
    size_t mid = (low + high) / 2 / 4096 * 4096;
    if (MakePackage(FirmwareLikeBytes(mid, 7))) low = mid;
    else high = mid;
  }
  return FirmwareLikeBytes(low, 7);
}

// The bundled sample package's payload (tools/make_sample_firmware.cpp).
inline std::vector<uint8_t> SamplePayload() { return FirmwareLikeBytes(160 * 1024, 0x54414C56); }

}  // namespace talvox
