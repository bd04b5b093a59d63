// Where a Windows host keeps the public keys it trusts: "trusted-keys" beside
// the program (put there by whoever installs it), then the user's own in the
// roaming application-data folder; and who may have put them there.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "package/signing/crypto.h"
#include "package/signing/win32/trusted_folders_win32.h"
#include "base/utf8_path.h"

namespace talvox::signing {
namespace {

// "trusted-keys" in the program's own folder, or "" when the program's path
// cannot be had.
std::filesystem::path BesideProgram() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0) return {};
    if (length < module.size()) {
      module.resize(length);
      return std::filesystem::path(module).parent_path() / L"trusted-keys";
    }
    if (module.size() >= 32768) return {};
    module.resize(module.size() * 2);
  }
}

// The user this program runs as, or empty.
std::vector<BYTE> CurrentUserSid() {
  std::vector<BYTE> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// The accounts that may write the program's folder: SYSTEM, the
// administrators, TrustedInstaller, CREATOR OWNER (which stands for whoever
// creates an item inside, and is given only what the folder's writers already
// have), and the user running the program (as on Linux the caller may own
// the folder: the danger is another user's key). Anyone else, a group of
// users above all, could add trust for everybody.
bool MayWrite(PSID sid, const std::vector<BYTE>& self) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(sid, WinCreatorOwnerSid)) {
    return true;
  }
  if (!self.empty() && EqualSid(sid, const_cast<BYTE*>(self.data()))) return true;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const bool trustedInstaller =
      std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  LocalFree(text);
  return trustedInstaller;
}

std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  std::wstring text;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    text = domainSize > 0 && domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  } else {
    LPWSTR sidText = nullptr;
    if (ConvertSidToStringSidW(sid, &sidText)) {
      text = sidText;
      LocalFree(sidText);
    }
  }
  return Utf8FromPath(std::filesystem::path(text));
}

// Why other users could change what `folder` holds, or "" when only the
// administrators, the system and this user can.
std::string UsersMayWrite(const std::wstring& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "无法读取目录的访问控制列表 (Windows 错误 " + std::to_string(code) + ")";
  const std::string problem = FolderWritersProblem(dacl);
  LocalFree(descriptor);
  return problem;
}

}  // namespace

std::string FolderWritersProblem(PACL dacl) {
  if (dacl == nullptr) return "目录没有访问控制列表, 任何用户都可以写入";
  const std::vector<BYTE> self = CurrentUserSid();
  // Adding, replacing or removing a key, or changing who may.
  const ACCESS_MASK kChanges = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChanges) != 0 && !MayWrite(sid, self)) {
      return "其他用户可以写入 (" + AccountName(sid) +
             "); 请把程序安装到只有管理员可写的目录, 如 C:\\Program Files";
    }
  }
  return "";
}

std::vector<std::string> PlatformTrustedKeyFolders() {
  std::vector<std::string> folders;
  const std::filesystem::path beside = BesideProgram();
  if (!beside.empty()) folders.push_back(Utf8FromPath(beside));
  PWSTR appData = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData))) {
    folders.push_back(Utf8FromPath(std::filesystem::path(appData) / L"Kestrova" / L"TALVOX" /
                                   L"trusted-keys"));
  }
  CoTaskMemFree(appData);
  return folders;
}

std::string PlatformTrustProblem(const std::string& path, bool folder) {
  // Only the folder beside the program is shared by every user of the
  // machine; the roaming folder and what the user names are the user's own.
  if (!folder) return "";
  const std::filesystem::path beside = BesideProgram();
  std::error_code ec;
  if (beside.empty() || !std::filesystem::equivalent(PathFromUtf8(path), beside, ec) || ec) return "";
  return UsersMayWrite(PathFromUtf8(path).wstring());
}

}  // namespace talvox::signing
