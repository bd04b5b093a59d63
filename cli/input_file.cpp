#include "cli/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "package/utf8_path.h"

namespace talvox::cli {

namespace fs = std::filesystem;

bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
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
  if (size > kMaxInputSize) {
    *error = "文件过大: " + path + " (" + std::to_string(size) + " 字节，上限 64 MiB)";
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
  if (static_cast<uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
    *error = "读取文件失败 (文件在读取时被改变或读取出错): " + path;
    return false;
  }
  return true;
}

bool WriteOutputFile(const std::string& path, const uint8_t* bytes, size_t size,
                     std::string* error) {
  std::error_code ec;
  fs::path target = PathFromUtf8(path);
  if (fs::is_directory(target, ec)) {
    *error = "输出路径是一个目录: " + path;
    return false;
  }
  std::random_device random;
  std::ostringstream suffix;
  suffix << std::hex << random() << random();
  fs::path temp = target.parent_path() / PathFromUtf8("." + Utf8FromPath(target.filename()) + ".tmp-" + suffix.str());

  errno = 0;
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "无法写入输出文件: " + path + (errno ? std::string(" (") + std::strerror(errno) + ")" : "");
    return false;
  }
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    fs::remove(temp, ec);
    *error = "写入输出文件失败: " + path;
    return false;
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    *error = "无法写入输出文件: " + path + " (" + ec.message() + ")";
    return false;
  }
  return true;
}

}  // namespace talvox::cli
