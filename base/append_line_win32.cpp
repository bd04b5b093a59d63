// AppendLineDurably on Windows.
#include <windows.h>

#include "base/append_line.h"
#include "base/utf8_path.h"

namespace talvox {

bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + path + " (错误 " + std::to_string(GetLastError()) + ")";
    return false;
  };
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file as one piece, whoever else appends. A reparse point (a link) at
  // the path is opened as itself and refused.
  HANDLE file = CreateFileW(PathFromUtf8(path).c_str(),
                            FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("无法打开结果记录");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    SetLastError(ERROR_INVALID_PARAMETER);
    return fail("结果记录不是普通文件");
  }
  // A torn last line (an older crash, a full disk) gets a line end first, so
  // that it stays a line of its own and this record a whole one.
  std::string whole = line + "\n";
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
  if (!wrote || written != whole.size()) {
    if (wrote) SetLastError(ERROR_DISK_FULL);
    const DWORD why = GetLastError();
    CloseHandle(file);
    SetLastError(why);
    return fail("无法写入结果记录");
  }
  const BOOL flushed = FlushFileBuffers(file);
  const DWORD why = GetLastError();
  CloseHandle(file);
  SetLastError(why);
  return flushed ? true : fail("无法写入结果记录");
}

}  // namespace talvox
