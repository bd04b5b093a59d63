// Reading the command line's input files whole, with clear errors. Outputs are
// written with WriteFileAtomically (base/file_io.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvox::cli {

// Inputs are firmware, packages and flash images of at most some MiB; a file
// above 64 MiB is certainly a mistake and is refused before it is read.
constexpr uintmax_t kMaxInputSize = 64u * 1024 * 1024;

// Reads a regular file of at most kMaxInputSize bytes. False with *error (in
// Chinese, naming the path) for a missing file, a directory, a special file,
// an oversized file or a failed read.
bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace talvox::cli
