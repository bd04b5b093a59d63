#include "cli/input_file.h"

#include "base/file_io.h"

namespace talvox::cli {

bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  return ReadFileBounded(path, kMaxInputSize, bytes, error);
}

}  // namespace talvox::cli
