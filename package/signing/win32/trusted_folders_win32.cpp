// Where a Windows host keeps the public keys it trusts: "trusted-keys" beside
// the program (put there by whoever installs it), then the user's own in the
// roaming application-data folder.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/signing/crypto.h"
#include "base/utf8_path.h"

namespace talvox::signing {

std::vector<std::string> PlatformTrustedKeyFolders() {
  std::vector<std::string> folders;
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0) break;
    if (length < module.size()) {
      module.resize(length);
      folders.push_back(Utf8FromPath(std::filesystem::path(module).parent_path() / L"trusted-keys"));
      break;
    }
    if (module.size() >= 32768) break;
    module.resize(module.size() * 2);
  }
  PWSTR appData = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData))) {
    folders.push_back(Utf8FromPath(std::filesystem::path(appData) / L"Kestrova" / L"TALVOX" /
                                   L"trusted-keys"));
  }
  CoTaskMemFree(appData);
  return folders;
}

}  // namespace talvox::signing
