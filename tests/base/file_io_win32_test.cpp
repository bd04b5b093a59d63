// WriteFileAtomically on Windows: a file of its owner's alone carries a DACL
// of its own that lets in the user and SYSTEM only; any other file takes the
// folder's inherited security. (Whether the DACL is marked protected is not
// looked at: Wine does not keep that flag on files.)
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/utf8_path.h"
#include "support/test_support.h"

namespace talvox {
namespace {

struct Dacl {
  std::vector<std::string> allowed;  // string SIDs of the allowing ACEs
  bool onlyAllows = true;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow;
  for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
  LocalFree(text);
  return narrow;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size ? size : 1);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

Dacl DaclOf(const std::string& path) {
  Dacl result;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = PathFromUtf8(path).wstring();
  EXPECT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      result.onlyAllows = false;
      continue;
    }
    result.allowed.push_back(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  LocalFree(descriptor);
  return result;
}

TEST(FileIoWin32, AnOwnersFileLetsInItsUserAndSystemOnly) {
  const std::string dir = test::TempDir("FileIoWin32");
  const uint8_t byte = 1;
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir + "/private.pem", &byte, 1, FileAccess::OwnerOnly, &error)) << error;
  const Dacl owner = DaclOf(dir + "/private.pem");
  EXPECT_EQ(owner.allowed, (std::vector<std::string>{"S-1-5-18", CurrentUserSid()}));
  EXPECT_TRUE(owner.onlyAllows);

  ASSERT_TRUE(WriteFileAtomically(dir + "/public.pem", &byte, 1, FileAccess::AsUmaskAllows, &error)) << error;
  EXPECT_NE(DaclOf(dir + "/public.pem").allowed, owner.allowed);
}

}  // namespace
}  // namespace talvox
