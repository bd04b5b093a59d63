// Binding hid.dll: from the system directory, all eleven entry points, and
// the results 1, 0 and -1 of the error paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/win32/hid_library.h"
#include "win32/child_process.h"

namespace talvox::win32 {
namespace {

class HidLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { UnbindHidLibrary(); }
  void TearDown() override { UnbindHidLibrary(); }
};

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

TEST_F(HidLibraryTest, BindsAllElevenFromTheSystemDirectoryOnce) {
  ASSERT_EQ(BindHidLibrary(), 1);
  const HidApi& api = Hid();
  ASSERT_NE(api.library, nullptr);
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring path = ModulePath(api.library);
  EXPECT_EQ(_wcsnicmp(path.c_str(), system, length), 0)
      << "loaded from somewhere else than the system directory";
  const void* entries[] = {
      reinterpret_cast<const void*>(api.HidD_GetAttributes),
      reinterpret_cast<const void*>(api.HidD_GetSerialNumberString),
      reinterpret_cast<const void*>(api.HidD_GetManufacturerString),
      reinterpret_cast<const void*>(api.HidD_GetProductString),
      reinterpret_cast<const void*>(api.HidD_SetFeature),
      reinterpret_cast<const void*>(api.HidD_GetFeature),
      reinterpret_cast<const void*>(api.HidD_GetIndexedString),
      reinterpret_cast<const void*>(api.HidD_GetPreparsedData),
      reinterpret_cast<const void*>(api.HidD_FreePreparsedData),
      reinterpret_cast<const void*>(api.HidP_GetCaps),
      reinterpret_cast<const void*>(api.HidD_GetInputReport),
  };
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
  EXPECT_TRUE(HidLibraryUsable());
  HMODULE first = api.library;
  EXPECT_EQ(BindHidLibrary(), 1);  // bound once: the same module stays
  EXPECT_EQ(Hid().library, first);
}

TEST_F(HidLibraryTest, MissingLibraryGivesZero) {
  EXPECT_EQ(BindHidLibraryFrom(L"C:\\nowhere\\hid.dll"), 0);
  EXPECT_EQ(Hid().library, nullptr);
  EXPECT_FALSE(HidLibraryUsable());
  EXPECT_EQ(BindHidLibrary(), 0);  // the first result stands
}

// The stand-in has the first three names: binding stops at the fourth, keeps
// the library loaded and leaves the rest unset.
TEST_F(HidLibraryTest, MissingEntryPointGivesMinusOne) {
  std::wstring dll = test::ProgramFolder() + L"\\talvox_fake_hid.dll";
  ASSERT_EQ(BindHidLibraryFrom(dll.c_str()), -1);
  const HidApi& api = Hid();
  EXPECT_NE(api.library, nullptr);
  EXPECT_NE(api.HidD_GetAttributes, nullptr);
  EXPECT_NE(api.HidD_GetSerialNumberString, nullptr);
  EXPECT_NE(api.HidD_GetManufacturerString, nullptr);
  EXPECT_EQ(api.HidD_GetProductString, nullptr);
  EXPECT_EQ(api.HidP_GetCaps, nullptr);
  EXPECT_EQ(api.HidD_GetInputReport, nullptr);
  EXPECT_FALSE(HidLibraryUsable());
}

// hid.dll's own answer for the HID interface class is the one enumerated.
TEST_F(HidLibraryTest, HidInterfaceClassMatchesHidDGetHidGuid) {
  ASSERT_EQ(BindHidLibrary(), 1);
  auto getGuid = reinterpret_cast<void(WINAPI*)(GUID*)>(
      reinterpret_cast<void*>(GetProcAddress(Hid().library, "HidD_GetHidGuid")));
  ASSERT_NE(getGuid, nullptr);
  GUID guid{};
  getGuid(&guid);
  EXPECT_EQ(std::memcmp(&guid, &kHidInterfaceClass, sizeof guid), 0);
}

}  // namespace
}  // namespace talvox::win32
