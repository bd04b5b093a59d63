// Drives TALVOX_UpdateTool.exe from outside, as a user would: starts it,
// presses its buttons, reads its controls and message boxes, fills the file
// dialog, reads the progress bar from screen pixels and takes screenshots.
// Also starts and stops virtual cards served by talvox.exe on named pipes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace talvox::gui {

// Windows path of a file given by its path on the build machine.
std::wstring WinPath(const std::string& hostPath);
std::string HostDir(const char* name);  // a fresh folder under the test tree

// The remembered package path (HKCU\Software\Kestrova\TALVOX "firmware").
void SetRememberedPath(const std::wstring& path);
void ClearRememberedPath();
// False when the value is missing; *type gets its registry type.
bool ReadRememberedPath(std::wstring* path, DWORD* type);

// A process started by the tests; ended (by its id) when the object goes.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Start(const std::wstring& commandLine, DWORD flags = 0, HANDLE output = nullptr);
  // Exit code, or STILL_ACTIVE when it did not end within `timeoutMs`.
  DWORD Wait(DWORD timeoutMs);
  void Kill();
  DWORD id() const { return info_.dwProcessId; }
  HANDLE handle() const { return info_.hProcess; }

 private:
  PROCESS_INFORMATION info_{};
};

// A virtual card served by `talvox.exe card serve --pipe`.
class ServedCard {
 public:
  ServedCard() = default;
  ~ServedCard() { Stop(); }
  // mode: rom, flashloader or running; extra: more options (--fault ...).
  bool Start(const std::string& name, const std::string& mode, const std::string& stateFile,
             const std::string& extra = "");
  // Stops the server so that it saves its state; true when it ended cleanly.
  bool Stop();
  const std::wstring& pipe() const { return pipe_; }

 private:
  Process process_;
  std::wstring pipe_;
  bool running_ = false;
};

// Runs talvox.exe with `arguments`; returns its exit code, output in *out.
// Its trusted keys are those of `trustedKeys` (a host path), by default none.
int RunCli(const std::wstring& arguments, std::string* out = nullptr,
           const std::string& trustedKeys = "");

// One running copy of the dialog program.
class ToolApp {
 public:
  ~ToolApp();
  // Starts the program with TALVOX_VIRTUAL_CARDS set to `virtualCards`
  // (empty: unset) and waits for its dialog. Its trusted keys are those of
  // the folder `trustedKeys` (a host path), by default none: the host's own
  // folders are never read.
  bool Start(const std::wstring& virtualCards = L"", const std::string& trustedKeys = "");
  HWND dialog() const { return dialog_; }
  Process& process() { return process_; }

  void Click(int id);                 // posted, never waits for the handler
  std::wstring Text(int id) const;    // a control's text
  bool Enabled(int id) const;
  bool WaitEnabled(int id, bool enabled, DWORD timeoutMs) const;
  // The first visible box or dialog owned by the dialog, other than the
  // dialog itself; null after `timeoutMs`.
  HWND WaitOwnedWindow(DWORD timeoutMs) const;
  // Waits for a message box and returns its text; the box stays open.
  std::wstring WaitMessageBox(HWND* box, DWORD timeoutMs = 30000) const;
  static void PressOk(HWND box);
  // Waits for a message box, presses OK and returns its text.
  std::wstring TakeMessageBox(DWORD timeoutMs = 30000) const;
  // Chooses `windowsPath` in the file dialog that "..." opens.
  bool ChooseFile(const std::wstring& windowsPath);
  // Asks the dialog to close as the caption's button does; true when the
  // process then ended with exit code 0.
  bool CloseAndWait(DWORD timeoutMs = 10000);
  void PostClose();

 private:
  Process process_;
  HWND dialog_ = nullptr;
};

// The progress bar as the screen shows it.
struct BarReading {
  int filledWidth = -1;  // pixels of the bar colour in the client's top row
  int clientWidth = 0;
  int percent = -1;      // the percentage whose rendering matches, -1 none
};
BarReading ReadProgressBar(HWND progress);

// Screenshot of the union of the given windows' rectangles, written as PNG.
bool SaveScreenshot(const std::vector<HWND>& windows, const std::string& fileName);
// Folder for screenshots (by DPI) in the build tree.
std::string ScreenshotDir();
int ScreenDpi();

}  // namespace talvox::gui

namespace talvox::gui {

// Where the ink of a window's text lies inside its client area: the box around
// every pixel that stands out from the area's most common colour, left
// `inset` pixels inside each edge out of the search.
struct InkBox {
  bool empty = true;
  RECT ink{};     // client coordinates
  RECT client{};  // the client rectangle
};
InkBox FindInk(HWND window, int inset);

// Whether `font` draws `character` as a real glyph: not blank and not the
// box that stands for a missing one.
bool HasGlyph(HFONT font, wchar_t character);

}  // namespace talvox::gui
