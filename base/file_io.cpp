#include "base/file_io.h"

namespace talvox {

std::string ReadFailure(const std::string& path, const std::string& reason) {
  return "无法读取 " + path + ": " + reason;
}

std::string ReadFailureReason(const std::string& path, const std::string& error) {
  const std::string lead = "无法读取 " + path + ": ";
  return error.compare(0, lead.size(), lead) == 0 ? error.substr(lead.size()) : error;
}

std::string AlreadyExistsText(const std::string& path) { return "文件已存在, 不会覆盖: " + path; }

bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::string* text,
                     std::string* error, ReadOptions options, ReadFault* fault) {
  std::vector<uint8_t> bytes;
  if (!ReadFileBounded(path, maxSize, &bytes, error, options, fault)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace talvox
