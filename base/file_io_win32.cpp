// The bounded reader and WriteFileAtomically on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "base/file_io.h"
#include "base/owner_only_win32.h"
#include "base/system_error_text.h"
#include "base/utf8_path.h"

namespace talvox {
namespace {

std::string Reason(DWORD code) { return " (" + Win32ErrorText(code) + ", 错误 " + std::to_string(code) + ")"; }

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

// Why an open or a read failed, in the user's language.
std::string ReadReason(DWORD code, ReadFault* fault) {
  if (fault) fault->system = SystemErrorRaw(std::error_code(static_cast<int>(code), std::system_category()));
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return "文件不存在";
    case ERROR_PATH_NOT_FOUND: return "文件不存在 (路径中的目录不存在)";
    case ERROR_ACCESS_DENIED: return "没有读取权限";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "文件正被其他程序独占使用";
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME: return "是无法跟随的链接";
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED: return "设备未就绪或已断开";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE: return "读取出错 (磁盘、U 盘的输入/输出错误)";
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
    case ERROR_NETWORK_UNREACHABLE: return "网络共享已断开";
    case ERROR_FILENAME_EXCED_RANGE: return "路径过长";
    default: return Win32ErrorText(code);
  }
}

// Opens `path` for reading and checks, on the handle, that it is a file on a
// disk (no folder, pipe, console or device). INVALID_HANDLE_VALUE with *error
// otherwise. The handle lets others read, write and delete meanwhile, as a
// log that is appended to needs.
HANDLE OpenInput(const std::string& path, const ReadOptions& options, uint64_t* size,
                 std::string* error, ReadFault* fault = nullptr) {
  std::wstring name;
  try {
    name = PathFromUtf8(path).wstring();
  } catch (const std::exception&) {
    *error = ReadFailure(path, "路径不是有效的 UTF-8");
    return INVALID_HANDLE_VALUE;
  }
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is named as
  // one; FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (options.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = ReadFailure(path, ReadReason(GetLastError(), fault));
    return file;
  }
  auto refuse = [&](const std::string& reason) {
    *error = ReadFailure(path, reason);
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  };
  if (GetFileType(file) != FILE_TYPE_DISK) return refuse("不是普通文件 (设备、管道或控制台)");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return refuse(ReadReason(GetLastError(), fault));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse("这是一个目录, 不是文件");
  if (options.noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return refuse("是符号链接 (此文件不跟随链接读取)");
  }
  *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return file;
}

// One ReadFile of at most `size` bytes: true with the count (0 at the end).
bool ReadSome(HANDLE file, uint8_t* into, size_t size, DWORD* got) {
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  return ReadFile(file, into, chunk, got, nullptr) != FALSE;
}

}  // namespace

bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::vector<uint8_t>* bytes,
                     std::string* error, ReadOptions options, ReadFault* fault) {
  ReadFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = ReadFault{ReadFault::Open, {}};
  uint64_t size = 0;
  HANDLE file = OpenInput(path, options, &size, error, fault);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (size > maxSize) {
    fault->kind = ReadFault::TooLarge;
    *error = ReadFailure(path, "文件过大 (" + std::to_string(size) + " 字节, 上限 " +
                                   std::to_string(maxSize) + " 字节)");
    CloseHandle(file);
    return false;
  }
  // One byte more than the bound: a file that grew since the size was taken
  // shows it, and is refused rather than read without end.
  const uint64_t want = maxSize == UINT64_MAX ? maxSize : maxSize + 1;
  bytes->clear();
  bytes->resize(static_cast<size_t>(std::min<uint64_t>(want, size + 1)));
  size_t have = 0;
  for (;;) {
    if (have == bytes->size()) {
      if (have >= want) break;
      bytes->resize(static_cast<size_t>(std::min<uint64_t>(want, uint64_t{have} * 2 + 4096)));
    }
    DWORD got = 0;
    if (!ReadSome(file, bytes->data() + have, bytes->size() - have, &got)) {
      fault->kind = ReadFault::Read;
      *error = ReadFailure(path, ReadReason(GetLastError(), fault));
      CloseHandle(file);
      bytes->clear();
      return false;
    }
    if (got == 0) break;
    have += got;
  }
  CloseHandle(file);
  if (have > maxSize) {
    bytes->clear();
    fault->kind = ReadFault::TooLarge;
    *error = ReadFailure(path, "文件在读取时变大, 超过上限 " + std::to_string(maxSize) + " 字节");
    return false;
  }
  bytes->resize(have);
  fault->kind = ReadFault::None;
  return true;
}

bool ReadFileInPieces(const std::string& path,
                      const std::function<bool(const uint8_t* data, size_t size)>& take,
                      std::string* error, ReadOptions options) {
  uint64_t size = 0;
  HANDLE file = OpenInput(path, options, &size, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> piece(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadSome(file, piece.data(), piece.size(), &got)) {
      *error = ReadFailure(path, ReadReason(GetLastError(), nullptr));
      CloseHandle(file);
      return false;
    }
    if (got == 0 || !take(piece.data(), got)) break;
  }
  CloseHandle(file);
  return true;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error, WriteMode writeMode) {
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
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken,
  // in the same step that would name the file.
  const DWORD moveFlags = writeMode == WriteMode::CreateOnly
                              ? MOVEFILE_WRITE_THROUGH
                              : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(temp.c_str(), target.c_str(), moveFlags)) {
    failure = GetLastError();
    DeleteFileW(temp.c_str());
    *error = (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) &&
                     writeMode == WriteMode::CreateOnly
                 ? AlreadyExistsText(path)
                 : "无法写入输出文件: " + path + Reason(failure);
    return false;
  }
  return true;
}

}  // namespace talvox
