#include "base/file_io.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/utf8_path.h"

namespace talvox {

namespace fs = std::filesystem;

bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::vector<uint8_t>* bytes,
                     std::string* error) {
  std::error_code ec;
  const fs::path file = PathFromUtf8(path);
  fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) {
    *error = "文件不存在: " + path;
    return false;
  }
  if (fs::is_directory(status)) {
    *error = "这是一个目录，不是文件: " + path;
    return false;
  }
  if (!fs::is_regular_file(status)) {
    *error = "不是普通文件: " + path;
    return false;
  }
  uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    *error = "无法读取文件大小: " + path + " (" + ec.message() + ")";
    return false;
  }
  if (size > maxSize) {
    *error = "文件过大: " + path + " (" + std::to_string(size) + " 字节，上限 " +
             std::to_string(maxSize) + " 字节)";
    return false;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "无法打开文件: " + path + (errno ? std::string(" (") + std::strerror(errno) + ")" : "");
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  // A file that grew after the size was taken is refused rather than read
  // past the bound.
  if (static_cast<uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
    *error = "读取文件失败 (文件在读取时被改变或读取出错): " + path;
    return false;
  }
  return true;
}

}  // namespace talvox
