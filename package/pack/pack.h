// Writing containers and packages. Compression is zlib's raw deflate (level 9
// by default): zlib is the standard compressor, while decoding stays our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox {

// A "CZip" "1.00" container of `data` (raw DEFLATE at `level` 0..9). Empty on
// failure: a level out of range or more than 4 GiB of data (a real container
// is never empty).
std::vector<uint8_t> PackCZip(const uint8_t* data, size_t size, int level = 9);

struct PackageEntryInput {
  std::string name;           // written with its terminating zero
  std::vector<uint8_t> data;  // stored as given
};

// A package with header (bytes the loader does not read are zero), entry table
// in the order given, the names (zero-terminated), then the data, and the CRC
// computed with its field zero. Returns an empty vector, with *error saying
// why, for an empty entry list, a name holding a zero byte, or a result larger
// than 131,071 bytes. One entry already makes the file longer than the
// 317-byte minimum, so no padding is ever added.
std::vector<uint8_t> BuildPackage(const std::vector<PackageEntryInput>& entries,
                                  std::string* error);

}  // namespace talvox
