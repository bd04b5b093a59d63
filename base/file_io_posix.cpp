// WriteFileAtomically on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/file_io.h"

namespace talvox {
namespace {

std::string Reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

// A name no other writer uses: ".NAME.tmp-" and random hex, in the target's
// folder so that the rename stays on one file system.
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%08x%08x%04x", seed, static_cast<unsigned>(getpid()),
                counter.fetch_add(1) & 0xFFFF);
  return folder + "." + name + ".tmp-" + suffix;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The rename itself reaches the disk once the folder is flushed; a failure
// here loses nothing, the file is complete under its name.
void FlushFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error) {
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    *error = "输出路径是一个目录: " + path;
    return false;
  }
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  std::string temp;
  int fd = -1;
  // O_EXCL with O_NOFOLLOW: a file or link already at the name (planted or
  // left by another writer) is never opened; another name is tried.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = TemporaryName(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = "无法写入输出文件: " + path + Reason(errno);
    return false;
  }
  bool ok = WriteAll(fd, bytes, size);
  int failure = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    failure = errno;
  }
  // close() reports what a network or full file system held back.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *error = "写入输出文件失败: " + path + Reason(failure);
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    failure = errno;
    ::unlink(temp.c_str());
    *error = failure == EISDIR ? "输出路径是一个目录: " + path
                               : "无法写入输出文件: " + path + Reason(failure);
    return false;
  }
  FlushFolderOf(path);
  return true;
}

}  // namespace talvox
