// AppendOnlyFile on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/append_line.h"
#include "base/system_error_text.h"

namespace talvox {
namespace {

bool Fail(const std::string& path, const char* what, int why, std::string* error) {
  if (error) *error = std::string(what) + ": " + path + " (" + ErrnoText(why) + ")";
  return false;
}

}  // namespace

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendOnlyFile::isOpen() const { return fd_ >= 0; }

bool AppendOnlyFile::Open(const std::string& path, std::string* error) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(path, "无法打开结果记录", errno, error);
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return Fail(path, "结果记录不是普通文件", EINVAL, error);
  }
  return true;
}

bool AppendOnlyFile::AppendLines(const std::vector<std::string>& lines, std::string* error) {
  if (fd_ < 0) return Fail(path_, "无法写入结果记录", EBADF, error);
  if (lines.empty()) return true;
  std::string whole;
  for (const std::string& line : lines) whole += line + "\n";
  // Other processes that append to the same log take the same lock: the
  // last byte read below is still the last one when the write lands.
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  // A torn last line (an older crash, a full disk) gets a line end first, so
  // that it stays a line of its own and these records whole ones.
  struct stat info {};
  char last = '\n';
  if (::fstat(fd_, &info) == 0 && info.st_size > 0 &&
      ::pread(fd_, &last, 1, info.st_size - 1) == 1 && last != '\n') {
    whole.insert(0, "\n");
  }
  // One write: O_APPEND places it at the end as one piece, whoever else
  // appends at the same time. A short write is not continued: another
  // writer's line may already follow it, and the reader skips the torn piece.
  ssize_t written;
  do {
    written = ::write(fd_, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  const int writeError = written < 0 ? errno : ENOSPC;
  if (locked == 0) ::flock(fd_, LOCK_UN);
  if (written != static_cast<ssize_t>(whole.size())) {
    return Fail(path_, "无法写入结果记录", writeError, error);
  }
  if (::fsync(fd_) != 0) return Fail(path_, "无法写入结果记录", errno, error);
  return true;
}

bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error) {
  AppendOnlyFile file;
  return file.Open(path, error) && file.AppendLines({line}, error);
}

}  // namespace talvox
