#include "app/app.h"

#include <commctrl.h>

#include <string>

#include "device/win32/hid_library.h"
#include "ui/app_state.h"
#include "ui/main_dialog.h"

namespace talvox::app {

namespace {

// Brings the running copy's window, or the box or file dialog it shows, to
// the front. Its dialog carries the single-instance property.
void ActivateRunningCopy() {
  for (HWND window = ::GetWindow(::GetDesktopWindow(), GW_CHILD); window != nullptr;
       window = ::GetWindow(window, GW_HWNDNEXT)) {
    if (::GetPropW(window, ui::SingleInstanceName) == nullptr) continue;
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
    HWND popup = ::GetLastActivePopup(window);
    ::SetForegroundWindow(popup != nullptr ? popup : window);
    break;
  }
}

// The program's name as the user knows the file: its name without extension.
std::wstring ProgramName() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  return name;
}

}  // namespace

int CTALVOX_UpdateToolApp::CheckSingleInstance() {
  mutexHandle_ = ::OpenMutexW(MUTEX_ALL_ACCESS, TRUE, ui::SingleInstanceName);
  if (mutexHandle_ != nullptr) {
    ActivateRunningCopy();
    return 1;
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  mutexHandle_ = ::CreateMutexW(&security, TRUE, ui::SingleInstanceName);
  if (mutexHandle_ != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another copy created it between the two calls.
    ActivateRunningCopy();
    return 1;
  }
  if (mutexHandle_ == nullptr) {
    ::MessageBoxW(nullptr, L"Windows Create Mutex Error!", ProgramName().c_str(),
                  MB_OK | MB_ICONEXCLAMATION);
    return -1;
  }
  win32::BindHidLibrary();  // a failure leaves the probe finding nothing
  return 0;
}

bool CTALVOX_UpdateToolApp::InitInstance() {
  if (CheckSingleInstance() != 0) return false;
  // Windows may start the tool again after a crash or after an installer
  // closed it; a second copy that ended at once has nothing to come back to.
  ::RegisterApplicationRestart(nullptr, 0);

  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);

  {
    ui::CTALVOX_UpdateToolDlg dialog;
    dialog.DoModal();
  }
  return false;
}

int CTALVOX_UpdateToolApp::ExitInstance() {
  if (mutexHandle_ != nullptr) {
    ::ReleaseMutex(mutexHandle_);
    ::CloseHandle(mutexHandle_);
    mutexHandle_ = nullptr;
    // The worker thread has ended with the dialog, so nothing uses hid.dll.
    if (win32::Hid().library != nullptr) win32::UnbindHidLibrary();
  }
  return 0;
}

}  // namespace talvox::app

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // DLLs loaded by name (by us or by the system's own components) come from
  // the system folder only, never from the folder the program was started
  // from, where a download may have left one beside it.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  talvox::app::CTALVOX_UpdateToolApp app;
  app.InitInstance();
  return app.ExitInstance();
}
