#include "ui/package_loader.h"

#include <vector>

#include "base/wide_win32.h"
#include "res/resource.h"
#include "ui/app_state.h"
#include "ui/message_box.h"

namespace talvox::ui {

WIN32_FILE_ATTRIBUTE_DATA PackageFileStamp{};

std::wstring LoadResourceString(UINT id) {
  const wchar_t* text = nullptr;
  // With a zero buffer size the call hands out a pointer into the resource.
  const int length = ::LoadStringW(::GetModuleHandleW(nullptr), id,
                                   reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return std::wstring();
  return std::wstring(text, static_cast<size_t>(length));
}

std::wstring FormatResourceString(UINT id, const std::wstring& argument) {
  // Replaced by hand, so that a '%' in a file name stays as it is.
  std::wstring text = LoadResourceString(id);
  const size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, argument);
  return text;
}

std::wstring FileNameFromPath(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

namespace {

void ShowLoadError(HWND owner, UINT id, const std::wstring& path) {
  ShowMessageBox(owner, FormatResourceString(id, FileNameFromPath(path)).c_str(), AppTitle.c_str(),
                MB_OK | MB_ICONERROR);
}

}  // namespace

std::unique_ptr<FirmwarePackage> LoadFirmwarePackage(const std::wstring& path, HWND owner,
                                                     bool showErrors) {
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  const bool haveAttributes =
      ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) != FALSE;
  if (haveAttributes &&
      (attributes.nFileSizeHigh != 0 || SizeBoundsRefused(attributes.nFileSizeLow))) {
    // The one failure reported even when loading quietly.
    ShowLoadError(owner, IDS_PACKAGE_INVALID, path);
    return nullptr;
  }
  HANDLE file = haveAttributes ? ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                               : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    if (showErrors) ShowLoadError(owner, IDS_PACKAGE_CANNOT_OPEN, path);
    return nullptr;
  }
  // The size of the file as opened decides before anything is allocated: the
  // file may have grown since the attribute query, and the block is never
  // made larger than the package limit.
  LARGE_INTEGER openedSize{};
  if (!::GetFileSizeEx(file, &openedSize)) {
    ::CloseHandle(file);
    if (showErrors) ShowLoadError(owner, IDS_PACKAGE_INVALID, path);
    return nullptr;
  }
  if (SizeBoundsRefused(static_cast<uint64_t>(openedSize.QuadPart))) {
    ::CloseHandle(file);
    ShowLoadError(owner, IDS_PACKAGE_INVALID, path);  // like the size looked at above
    return nullptr;
  }
  const DWORD length = static_cast<DWORD>(openedSize.QuadPart);
  std::vector<uint8_t> bytes(length);
  DWORD read = 0;
  const BOOL ok = ::ReadFile(file, bytes.data(), length, &read, nullptr);
  ::CloseHandle(file);
  if (!ok || read != length) {
    if (showErrors) {
      ShowMessageBox(owner, LoadResourceString(IDS_PACKAGE_READ_ERROR).c_str(), AppTitle.c_str(),
                    MB_OK | MB_ICONERROR);
    }
    return nullptr;
  }
  const int verdict = ValidatePackage(bytes.data(), bytes.size());
  if (verdict != kMsgNone) {
    if (showErrors) ShowLoadError(owner, static_cast<UINT>(verdict), path);
    return nullptr;
  }
  PackageFileStamp = attributes;
  return std::make_unique<FirmwarePackage>(std::move(bytes), win32::Narrow(path));
}

}  // namespace talvox::ui
