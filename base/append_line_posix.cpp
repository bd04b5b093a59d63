// AppendLineDurably on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/append_line.h"

namespace talvox {

bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error) {
  auto fail = [&](const char* what, int why) {
    if (error) *error = std::string(what) + ": " + path + " (" + std::strerror(why) + ")";
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("无法打开结果记录", errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("结果记录不是普通文件", EINVAL);
  }
  // A torn last line (an older crash, a full disk) gets a line end first, so
  // that it stays a line of its own and this record a whole one.
  std::string whole = line + "\n";
  char last = '\n';
  if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
    whole.insert(0, "\n");
  }
  // One write of the whole line: O_APPEND places it at the end as one piece,
  // whoever else appends at the same time. A short write is not continued:
  // another writer's line may already follow it, and the reader skips the
  // torn piece.
  ssize_t written;
  do {
    written = ::write(fd, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  const int writeError = written < 0 ? errno : ENOSPC;
  const bool wholeWritten = written == static_cast<ssize_t>(whole.size());
  const bool synced = wholeWritten && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!wholeWritten) return fail("无法写入结果记录", writeError);
  if (!synced) return fail("无法写入结果记录", syncError);
  return true;
}

}  // namespace talvox
