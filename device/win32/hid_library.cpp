#include "device/win32/hid_library.h"

#include <string>

namespace talvox::win32 {
namespace {

HidApi gHid;
int gBindResult = 0;
bool gBound = false;

template <typename Fn>
bool Resolve(HMODULE library, const char* name, Fn* slot) {
  FARPROC address = GetProcAddress(library, name);
  if (!address) return false;
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

int BindFrom(const wchar_t* path) {
  gHid = HidApi{};
  // The search flags keep the DLL's own imports out of the application's
  // folder too.
  gHid.library =
      LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (!gHid.library) return 0;
  HMODULE h = gHid.library;
  if (!Resolve(h, "HidD_GetAttributes", &gHid.HidD_GetAttributes)) return -1;
  if (!Resolve(h, "HidD_GetSerialNumberString", &gHid.HidD_GetSerialNumberString)) return -1;
  if (!Resolve(h, "HidD_GetManufacturerString", &gHid.HidD_GetManufacturerString)) return -1;
  if (!Resolve(h, "HidD_GetProductString", &gHid.HidD_GetProductString)) return -1;
  if (!Resolve(h, "HidD_SetFeature", &gHid.HidD_SetFeature)) return -1;
  if (!Resolve(h, "HidD_GetFeature", &gHid.HidD_GetFeature)) return -1;
  if (!Resolve(h, "HidD_GetIndexedString", &gHid.HidD_GetIndexedString)) return -1;
  if (!Resolve(h, "HidD_GetPreparsedData", &gHid.HidD_GetPreparsedData)) return -1;
  if (!Resolve(h, "HidD_FreePreparsedData", &gHid.HidD_FreePreparsedData)) return -1;
  if (!Resolve(h, "HidP_GetCaps", &gHid.HidP_GetCaps)) return -1;
  if (!Resolve(h, "HidD_GetInputReport", &gHid.HidD_GetInputReport)) return -1;
  return 1;
}

}  // namespace

HidApi& Hid() { return gHid; }

int BindHidLibraryFrom(const wchar_t* path) {
  if (gBound) return gBindResult;
  gBindResult = BindFrom(path);
  gBound = true;
  return gBindResult;
}

int BindHidLibrary() {
  if (gBound) return gBindResult;
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    gBound = true;
    gBindResult = 0;
    return 0;
  }
  std::wstring path(directory, length);
  path += L"\\hid.dll";
  return BindHidLibraryFrom(path.c_str());
}

bool HidLibraryUsable() {
  // The six the probe calls.
  return gHid.HidD_GetAttributes && gHid.HidD_GetManufacturerString &&
         gHid.HidD_GetProductString && gHid.HidD_GetPreparsedData &&
         gHid.HidD_FreePreparsedData && gHid.HidP_GetCaps;
}

void UnbindHidLibrary() {
  if (gHid.library) FreeLibrary(gHid.library);
  gHid = HidApi{};
  gBound = false;
  gBindResult = 0;
}

}  // namespace talvox::win32
