// Appending records to a log that several processes may write and that a
// crash or a full disk may interrupt: the result log of a factory line.
//
// Lines go to the end of the file in one write (POSIX O_APPEND, Windows
// FILE_APPEND_DATA with one WriteFile), so that two writers never interleave
// their bytes, and are flushed to the disk before the call returns: a record
// that was reported written survives a power cut. A write cut short (a full
// disk, a process killed in the call) can leave the last line without its
// line end; the reader (engine/result_log.h) skips such a line and says so.
// The look at the last byte and the write that follows it hold the file's
// lock (flock, LockFileEx), so that two writers never both add the line end
// that mends a torn line.
#pragma once

#include <string>
#include <vector>

namespace talvox {

class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Opens `path` (UTF-8) for appending, creating the file (and no folder)
  // when it is not there; never follows a link placed at `path`; refuses
  // anything but a regular file. False with *error in Chinese, naming the
  // path.
  bool Open(const std::string& path, std::string* error);
  bool isOpen() const;
  // Appends every line with its line end in one write and one flush to the
  // disk. False with *error when any of it may be missing.
  bool AppendLines(const std::vector<std::string>& lines, std::string* error);

 private:
  std::string path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Opens `path`, appends `line` and closes it again.
bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error);

}  // namespace talvox
