#include "base/owner_only_win32.h"

#include <sddl.h>

#include <cstdint>
#include <vector>

namespace talvox {

PSECURITY_DESCRIPTOR OwnerOnlySecurity(std::string* step, DWORD* code) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *step = "OpenProcessToken";
    *code = GetLastError();
    return nullptr;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size ? size : 1);
  const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const DWORD tokenError = GetLastError();
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!known ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    *step = "the user's SID";
    *code = known ? GetLastError() : tokenError;
    return nullptr;
  }
  // P: inherit nothing; A;;GA: allow everything, to SYSTEM (SY) and the user.
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *step = "security descriptor";
    *code = GetLastError();
    return nullptr;
  }
  return descriptor;
}

}  // namespace talvox
