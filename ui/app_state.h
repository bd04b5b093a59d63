// State of the tool that lives for the whole process. Only the dialog's
// thread writes it; the worker reads the loaded package during a job.
#pragma once

#include <memory>
#include <string>

#include "package/package.h"

namespace talvox {
class CUSBUpdateThread;
}

namespace talvox::ui {

// Name of the single-instance mutex and of the window property that marks the
// running copy's dialog.
constexpr wchar_t SingleInstanceName[] = L"KESTROVA TALVOX 固件升级工具 V1.0 202301018";

// Registry place of the remembered package path.
constexpr wchar_t kRegistryKey[] = L"Software\\Kestrova\\TALVOX";
constexpr wchar_t kRegistryValue[] = L"firmware";

extern std::wstring FirmwarePath;                       // the chosen package file
extern std::unique_ptr<FirmwarePackage> LoadedPackage;  // what jobs read
extern std::wstring AppTitle;                           // string 104
extern CUSBUpdateThread* UpdateThread;                  // the worker

}  // namespace talvox::ui
