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

std::vector<uint8_t> FlashloaderProgram(size_t size) {
  std::vector<uint8_t> program = FirmwareLikeBytes(size, 0x1006);
  const uint32_t words[2] = {0x20020000, 0x20002415};
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 4; ++b) program[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return program;
}

}  // namespace talvox::test
