// The dialog's package loader: reads a .ekf file through the Windows file API,
// validates it with the package code, remembers the file's attribute record,
// and reports failures in message boxes with the string table's texts.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "package/package.h"

namespace talvox::ui {

// The package file's attribute record as the last successful load found it.
extern WIN32_FILE_ATTRIBUTE_DATA PackageFileStamp;

// Loads `path`. With `showErrors` false every failure is silent except a size
// outside the bounds, which is always reported. On success PackageFileStamp
// holds the attribute record taken before the file was read.
std::unique_ptr<FirmwarePackage> LoadFirmwarePackage(const std::wstring& path, HWND owner,
                                                     bool showErrors);

// String-table text `id` with its one %s replaced by `argument`.
std::wstring FormatResourceString(UINT id, const std::wstring& argument);
// String-table text `id`; empty when the entry is missing.
std::wstring LoadResourceString(UINT id);
// The part of `path` after its last backslash (the whole path without one).
std::wstring FileNameFromPath(const std::wstring& path);

}  // namespace talvox::ui
