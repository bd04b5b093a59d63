// talvox_make_sample OUT.bin: writes the firmware-like payload of the bundled
// sample package. talvox_make_sample --flashloader OUT.bin writes the
// flashloader-shaped stand-in that test builds embed. The bytes are deterministic, so every build makes the same
// sample. 160 KiB of payload packs to about 98 KB, which leaves the package
// well below its 131,071-byte limit while still spanning several 32 KiB
// decoder windows and 4 KB flash sectors.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tools/firmware_like.h"

namespace {

constexpr size_t kSampleFirmwareSize = 160 * 1024;
constexpr uint32_t kSampleSeed = 0x54414C56;  // "TALV"
constexpr size_t kTestFlashloaderSize = 24 * 1024;

}  // namespace

int main(int argc, char** argv) {
  const bool flashloader = argc == 3 && std::strcmp(argv[1], "--flashloader") == 0;
  if ((argc != 2 && !flashloader) || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr,
                 "usage: talvox_make_sample OUT.bin\n"
                 "       talvox_make_sample --flashloader OUT.bin\n"
                 "Writes the %zu bytes of deterministic firmware-like data of the sample package,\n"
                 "or a flashloader-shaped test program (not runnable on a chip).\n",
                 kSampleFirmwareSize);
    return 2;
  }
  std::vector<uint8_t> bytes = flashloader
                                   ? talvox::FlashloaderLikeBytes(kTestFlashloaderSize)
                                   : talvox::FirmwareLikeBytes(kSampleFirmwareSize, kSampleSeed);
  std::string out = argv[argc - 1];
  std::string temp = out + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      std::fprintf(stderr, "talvox_make_sample: cannot write %s\n", out.c_str());
      return 2;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, out, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    std::fprintf(stderr, "talvox_make_sample: cannot write %s\n", out.c_str());
    return 2;
  }
  return 0;
}
