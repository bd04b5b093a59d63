#include "engine_fixture.h"

#include "package/pack/pack.h"
#include "tools/firmware_like.h"

namespace talvox::test {

FirmwarePackage MakePackageWithCore(const std::vector<uint8_t>& container) {
  std::string error;
  std::vector<uint8_t> bytes = BuildPackage({{kCoreEntryName, container}}, &error);
  EXPECT_FALSE(bytes.empty()) << error;
  return FirmwarePackage(std::move(bytes));
}

FirmwarePackage MakePackage(const std::vector<uint8_t>& payload) {
  return MakePackageWithCore(PackCZip(payload.data(), payload.size()));
}

std::vector<uint8_t> FlashloaderProgram(size_t size) { return FlashloaderLikeBytes(size); }

}  // namespace talvox::test
