// The application object: the single-instance guard, the HID library, and the
// main dialog's whole life.
#pragma once

#include <windows.h>

namespace talvox::app {

class CTALVOX_UpdateToolApp {
 public:
  // 0: this is the only copy; 1: another copy runs (its window was brought to
  // the front); -1: the mutex could be neither opened nor created.
  int CheckSingleInstance();
  // Runs the tool; always false (no message loop of the application's own:
  // the dialog's modal loop is the only one).
  bool InitInstance();
  // Releases what InitInstance acquired. Returns the process exit code.
  int ExitInstance();

 private:
  HANDLE mutexHandle_ = nullptr;
};

}  // namespace talvox::app
