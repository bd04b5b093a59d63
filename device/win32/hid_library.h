// hid.dll, bound once at run time. The library is loaded from the system
// directory by its full path: a bare "hid.dll" would be searched for in the
// application's folder first, where anybody who can write a file could plant
// one.
#pragma once

#include <windows.h>

namespace talvox::win32 {

// The layout of the HID class driver's records that the tool reads.
struct HiddAttributes {
  ULONG Size;  // set to sizeof before the call (12)
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
};
struct HidpCaps {
  USHORT Usage;
  USHORT UsagePage;
  USHORT InputReportByteLength;
  USHORT OutputReportByteLength;
  USHORT FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes;
  USHORT NumberInputButtonCaps;
  USHORT NumberInputValueCaps;
  USHORT NumberInputDataIndices;
  USHORT NumberOutputButtonCaps;
  USHORT NumberOutputValueCaps;
  USHORT NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps;
  USHORT NumberFeatureValueCaps;
  USHORT NumberFeatureDataIndices;
};
static_assert(sizeof(HiddAttributes) == 12, "HIDD_ATTRIBUTES is 12 bytes");
static_assert(sizeof(HidpCaps) == 64, "HIDP_CAPS is 64 bytes");

// {4D1E55B2-F16F-11CF-88CB-001111000030}, the device interface class of HID
// collections (what HidD_GetHidGuid answers).
inline const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF,
                                        {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

using PreparsedData = void*;
constexpr LONG kHidpStatusSuccess = 0x00110000;

// The bound entry points, in the order they are looked up.
struct HidApi {
  HMODULE library = nullptr;
  BOOLEAN(WINAPI* HidD_GetAttributes)(HANDLE, HiddAttributes*) = nullptr;
  BOOLEAN(WINAPI* HidD_GetSerialNumberString)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_GetManufacturerString)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_GetProductString)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_SetFeature)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_GetFeature)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_GetIndexedString)(HANDLE, ULONG, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* HidD_GetPreparsedData)(HANDLE, PreparsedData*) = nullptr;
  BOOLEAN(WINAPI* HidD_FreePreparsedData)(PreparsedData) = nullptr;
  LONG(WINAPI* HidP_GetCaps)(PreparsedData, HidpCaps*) = nullptr;
  BOOLEAN(WINAPI* HidD_GetInputReport)(HANDLE, PVOID, ULONG) = nullptr;
};

// The process-wide record. Filled by BindHidLibrary, cleared by UnbindHidLibrary.
HidApi& Hid();

// Loads hid.dll from the system directory and looks up the eleven entry
// points. 1: all bound; 0: the library did not load; -1: an entry point is
// missing (the library stays loaded, the entry points from there on stay
// unset). Binding twice does nothing and returns the first result.
int BindHidLibrary();
// The same from a given full path; for tests of the error paths.
int BindHidLibraryFrom(const wchar_t* path);
// True when every entry point the probe needs is bound.
bool HidLibraryUsable();
// Frees the library and clears the record.
void UnbindHidLibrary();

}  // namespace talvox::win32
