/* A stand-in for hid.dll that has only the first three entry points the tool
   binds, to test how binding fails at the first missing one. */
#include <windows.h>

__declspec(dllexport) BOOLEAN WINAPI HidD_GetAttributes(HANDLE h, void* a) {
  (void)h, (void)a;
  return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE h, PVOID b, ULONG n) {
  (void)h, (void)b, (void)n;
  return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE h, PVOID b, ULONG n) {
  (void)h, (void)b, (void)n;
  return FALSE;
}
