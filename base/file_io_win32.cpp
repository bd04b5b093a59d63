// WriteFileAtomically on Windows.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "base/file_io.h"
#include "base/owner_only_win32.h"
#include "base/utf8_path.h"

namespace talvox {
namespace {

std::string Reason(DWORD code) { return " (Windows 错误 " + std::to_string(code) + ")"; }

// A name no other writer uses: ".NAME.tmp-" and random hex, in the target's
// folder so that the move stays on one volume.
std::wstring TemporaryName(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  wchar_t suffix[40];
  std::swprintf(suffix, 40, L"%08x%08lx%04x", seed, GetCurrentProcessId(),
                counter.fetch_add(1) & 0xFFFF);
  return folder + L"." + name + L".tmp-" + suffix;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error) {
  const std::wstring target = PathFromUtf8(path).wstring();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "输出路径是一个目录: " + path;
    return false;
  }
  // A file of the owner's alone gets a DACL of its own (it stays with the
  // file through the rename); any other file the folder's inherited security.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (access == FileAccess::OwnerOnly) {
    std::string step;
    DWORD code = 0;
    descriptor = OwnerOnlySecurity(&step, &code);
    if (!descriptor) {
      *error = "无法写入输出文件: " + path + Reason(code);
      return false;
    }
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD failure = 0;
  // CREATE_NEW never opens what is already there, a link included.
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = TemporaryName(target);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, descriptor ? &security : nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    failure = GetLastError();
    if (file == INVALID_HANDLE_VALUE && failure != ERROR_FILE_EXISTS &&
        failure != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (descriptor) LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "无法写入输出文件: " + path + Reason(failure);
    return false;
  }
  bool ok = true;
  while (ok && size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    ok = WriteFile(file, bytes, chunk, &written, nullptr) && written == chunk;
    bytes += written;
    size -= written;
  }
  if (ok) ok = FlushFileBuffers(file) != FALSE;
  if (!ok) failure = GetLastError();
  if (!CloseHandle(file) && ok) {
    ok = false;
    failure = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    *error = "写入输出文件失败: " + path + Reason(failure);
    return false;
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = GetLastError();
    DeleteFileW(temp.c_str());
    *error = "无法写入输出文件: " + path + Reason(failure);
    return false;
  }
  return true;
}

}  // namespace talvox
