// The bounded reader and WriteFileAtomically on POSIX systems.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/file_io.h"

namespace talvox {
namespace {

std::string Reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

// Why an open or a read failed, in the user's language; the system's own
// words follow for what has no phrase here.
std::string ReadReason(int error) {
  switch (error) {
    case ENOENT: return "文件不存在";
    case ENOTDIR: return "路径中有一部分不是目录";
    case EACCES:
    case EPERM: return "没有读取权限";
    case ELOOP: return "是符号链接 (此文件不跟随链接读取)";
    case EISDIR: return "这是一个目录, 不是文件";
    case EIO: return "读取出错 (磁盘、U 盘或网络共享的输入/输出错误)";
    case ENXIO:
    case ENODEV: return "设备不存在或已断开";
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    case ETIMEDOUT: return "网络共享已断开";
    case ENAMETOOLONG: return "路径过长";
    case EMFILE:
    case ENFILE:
    case ENOMEM: return "系统资源不足";
    default: return std::string("系统错误 ") + std::to_string(error) + " (" + std::strerror(error) + ")";
  }
}

// Opens `path` for reading without waiting and checks, on the handle, that it
// is a regular file. -1 with *error otherwise.
int OpenInput(const std::string& path, const ReadOptions& options, struct stat* info,
              std::string* error) {
  // O_NONBLOCK: opening a FIFO or a device never waits for a peer; a regular
  // file ignores it. O_NOCTTY: a terminal put at the name never becomes ours.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = ReadFailure(path, ReadReason(errno));
    return -1;
  }
  if (::fstat(fd, info) != 0) {
    *error = ReadFailure(path, ReadReason(errno));
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info->st_mode)) {
    *error = ReadFailure(path, S_ISDIR(info->st_mode) ? "这是一个目录, 不是文件"
                                                      : "不是普通文件 (设备、管道或套接字)");
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read() of at most `size` bytes: the count, 0 at the end, -1 with errno.
ssize_t ReadSome(int fd, uint8_t* into, size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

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

// Gives `temp` the name `path` only when nothing has that name. The kernel's
// own no-replace rename where the file system has it, else a hard link (also
// refused when the name exists) and the temporary name removed.
bool NameWithoutReplacing(const std::string& temp, const std::string& path, int* failure) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    *failure = errno;
    return false;
  }
#endif
  if (::link(temp.c_str(), path.c_str()) != 0) {
    *failure = errno;
    return false;
  }
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::vector<uint8_t>* bytes,
                     std::string* error, ReadOptions options, ReadFault* fault) {
  ReadFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = ReadFault::Open;
  struct stat info {};
  const int fd = OpenInput(path, options, &info, error);
  if (fd < 0) return false;
  auto tooLarge = [&](uint64_t size) {
    *fault = ReadFault::TooLarge;
    *error = ReadFailure(path, "文件过大 (" + std::to_string(size) + " 字节, 上限 " +
                                   std::to_string(maxSize) + " 字节)");
    ::close(fd);
    return false;
  };
  if (static_cast<uint64_t>(info.st_size) > maxSize) return tooLarge(static_cast<uint64_t>(info.st_size));
  // One byte more than the bound is asked for: a file that grew since fstat
  // shows it, and is refused rather than read without end.
  const uint64_t want = maxSize == UINT64_MAX ? maxSize : maxSize + 1;
  bytes->clear();
  bytes->resize(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(info.st_size) + 1)));
  size_t have = 0;
  for (;;) {
    if (have == bytes->size()) {
      if (have >= want) break;
      bytes->resize(static_cast<size_t>(std::min<uint64_t>(want, uint64_t{have} * 2 + 4096)));
    }
    const ssize_t got = ReadSome(fd, bytes->data() + have, bytes->size() - have);
    if (got < 0) {
      *fault = ReadFault::Read;
      *error = ReadFailure(path, ReadReason(errno));
      ::close(fd);
      bytes->clear();
      return false;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  if (have > maxSize) {
    bytes->clear();
    *fault = ReadFault::TooLarge;
    *error = ReadFailure(path, "文件在读取时变大, 超过上限 " + std::to_string(maxSize) + " 字节");
    return false;
  }
  bytes->resize(have);
  *fault = ReadFault::None;
  return true;
}

bool ReadFileInPieces(const std::string& path,
                      const std::function<bool(const uint8_t* data, size_t size)>& take,
                      std::string* error, ReadOptions options) {
  struct stat info {};
  const int fd = OpenInput(path, options, &info, error);
  if (fd < 0) return false;
  std::vector<uint8_t> piece(64 * 1024);
  for (;;) {
    const ssize_t got = ReadSome(fd, piece.data(), piece.size());
    if (got < 0) {
      *error = ReadFailure(path, ReadReason(errno));
      ::close(fd);
      return false;
    }
    if (got == 0 || !take(piece.data(), static_cast<size_t>(got))) break;
  }
  ::close(fd);
  return true;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error, WriteMode writeMode) {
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
  if (writeMode == WriteMode::CreateOnly) {
    if (!NameWithoutReplacing(temp, path, &failure)) {
      ::unlink(temp.c_str());
      *error = failure == EEXIST ? AlreadyExistsText(path)
                                 : "无法写入输出文件: " + path + Reason(failure);
      return false;
    }
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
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
