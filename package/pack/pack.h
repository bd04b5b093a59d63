// Writing containers and packages. Compression is zlib's raw deflate (level 9
// by default): zlib is the standard compressor, while decoding stays our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox {

// A "CZip" "1.00" container of `data`.
std::vector<uint8_t> PackCZip(const uint8_t* data, size_t size, int level = 9);

struct PackageEntryInput {
  std::string name;           // written with its terminating zero
  std::vector<uint8_t> data;  // stored as given
};

// A package with header, entry table (in the order given), names, data and
// CRC. Returns an empty vector when the result would not fit a package
// (larger than 131,071 bytes); *error then says why.
std::vector<uint8_t> BuildPackage(const std::vector<PackageEntryInput>& entries,
                                  std::string* error);

}  // namespace talvox
