// AppendOnlyFile on Windows.
#include <windows.h>

#include "base/append_line.h"
#include "base/system_error_text.h"
#include "base/utf8_path.h"

namespace talvox {
namespace {

bool Fail(const std::string& path, const char* what, std::string* error) {
  const DWORD why = GetLastError();
  if (error) *error = std::string(what) + ": " + path + " (" + Win32ErrorText(why) + ", 错误 " + std::to_string(why) + ")";
  return false;
}

}  // namespace

AppendOnlyFile::~AppendOnlyFile() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool AppendOnlyFile::isOpen() const { return handle_ != nullptr; }

bool AppendOnlyFile::Open(const std::string& path, std::string* error) {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  path_ = path;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file as one piece, whoever else appends. A reparse point (a link) at
  // the path is opened as itself and refused.
  HANDLE file = CreateFileW(PathFromUtf8(path).c_str(),
                            FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(path, "无法打开结果记录", error);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    SetLastError(ERROR_INVALID_PARAMETER);
    return Fail(path, "结果记录不是普通文件", error);
  }
  handle_ = file;
  return true;
}

bool AppendOnlyFile::AppendLines(const std::vector<std::string>& lines, std::string* error) {
  HANDLE file = static_cast<HANDLE>(handle_);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Fail(path_, "无法写入结果记录", error);
  }
  if (lines.empty()) return true;
  std::string whole;
  for (const std::string& line : lines) whole += line + "\n";
  // Other processes that append to the same log take the same lock: the
  // last byte read below is still the last one when the write lands.
  OVERLAPPED whole_file{};
  const BOOL locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file);
  // A torn last line (an older crash, a full disk) gets a line end first, so
  // that it stays a line of its own and these records whole ones.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    char last = '\n';
    DWORD got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    if (ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n') whole.insert(0, "\n");
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
  DWORD why = GetLastError();
  if (locked) {
    OVERLAPPED unlock{};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &unlock);
  }
  if (!wrote || written != whole.size()) {
    SetLastError(wrote ? ERROR_DISK_FULL : why);
    return Fail(path_, "无法写入结果记录", error);
  }
  if (!FlushFileBuffers(file)) return Fail(path_, "无法写入结果记录", error);
  return true;
}

bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error) {
  AppendOnlyFile file;
  return file.Open(path, error) && file.AppendLines({line}, error);
}

}  // namespace talvox
