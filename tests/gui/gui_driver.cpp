#include "gui/gui_driver.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace talvox::gui {

namespace {

constexpr wchar_t kAppTitle[] = L"USB声卡客户端升级工具";
constexpr wchar_t kRegistryKey[] = L"Software\\Kestrova\\TALVOX";

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

DWORD Now() { return GetTickCount(); }

// Sets TALVOX_TRUSTED_KEYS for the command-line programs started while it
// lives: the given folder, or none.
class TrustedKeysFor {
 public:
  explicit TrustedKeysFor(const std::string& folder) {
    SetEnvironmentVariableW(L"TALVOX_TRUSTED_KEYS", folder.empty() ? nullptr : WinPath(folder).c_str());
  }
  ~TrustedKeysFor() { SetEnvironmentVariableW(L"TALVOX_TRUSTED_KEYS", nullptr); }
};

// The dialog reads no variable: its trusted keys are the machine's and the
// user's own. The user's folder of this (test) prefix gets the *.pem files
// of `folder`, or is emptied when `folder` is empty.
void SetDialogTrustedKeys(const std::string& folder) {
  PWSTR appData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData))) return;
  const std::filesystem::path user =
      std::filesystem::path(appData) / L"Kestrova" / L"TALVOX" / L"trusted-keys";
  CoTaskMemFree(appData);
  std::error_code ec;
  std::filesystem::remove_all(user, ec);
  if (folder.empty()) return;
  std::filesystem::create_directories(user, ec);
  for (const auto& entry : std::filesystem::directory_iterator(WinPath(folder), ec)) {
    if (entry.path().extension() == L".pem") {
      std::filesystem::copy_file(entry.path(), user / entry.path().filename(), ec);
    }
  }
}

}  // namespace

std::wstring WinPath(const std::string& hostPath) {
  std::wstring path = Widen(hostPath);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  if (!path.empty() && path[0] == L'\\') path = L"Z:" + path;
  return path;
}

std::string HostDir(const char* name) {
  std::string dir = std::string(TALVOX_TEST_TMP) + "/gui-" + name;
  std::error_code ec;
  std::filesystem::remove_all(WinPath(dir), ec);
  std::filesystem::create_directories(WinPath(dir), ec);
  return dir;
}

void SetRememberedPath(const std::wstring& path) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, L"firmware", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void ClearRememberedPath() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, L"firmware");
  RegCloseKey(key);
}

bool ReadRememberedPath(std::wstring* path, DWORD* type) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  const LONG status = RegQueryValueExW(key, L"firmware", nullptr, type,
                                       reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  *path = buffer;
  return true;
}

// ---- Process ----------------------------------------------------------------

Process::~Process() { Kill(); }

bool Process::Start(const std::wstring& commandLine, DWORD flags, HANDLE output) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (flags & CREATE_NEW_CONSOLE) {
    // The console window would sit on the screen the tests read.
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  if (output != nullptr) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  std::wstring line = commandLine;
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr, flags, nullptr,
                        nullptr, &startup, &info_) != FALSE;
}

DWORD Process::Wait(DWORD timeoutMs) {
  if (info_.hProcess == nullptr) return 0;
  if (WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

void Process::Kill() {
  if (info_.hProcess == nullptr) return;
  if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(info_.hProcess, 99);
    WaitForSingleObject(info_.hProcess, 5000);
  }
  CloseHandle(info_.hProcess);
  CloseHandle(info_.hThread);
  info_ = PROCESS_INFORMATION{};
}

// ---- Served cards and the command line --------------------------------------

namespace {

// Starts `commandLine` with its output on a pipe; *read gets our end.
bool StartWithOutput(Process* process, const std::wstring& commandLine, DWORD flags,
                     HANDLE* read) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(read, &write, &security, 0)) return false;
  SetHandleInformation(*read, HANDLE_FLAG_INHERIT, 0);
  const bool started = process->Start(commandLine, flags, write);
  CloseHandle(write);
  if (!started) CloseHandle(*read);
  return started;
}

std::wstring CliPath() { return WinPath(TALVOX_CLI_PATH); }

}  // namespace

bool ServedCard::Start(const std::string& name, const std::string& mode,
                       const std::string& stateFile, const std::string& extra) {
  pipe_ = L"\\\\.\\pipe\\talvox-gui-" + Widen(name) + L"-" + std::to_wstring(GetCurrentProcessId());
  std::wstring command = Quote(CliPath()) + L" card serve --pipe " + pipe_ + L" --mode " +
                         Widen(mode);
  if (!stateFile.empty()) command += L" --state " + Quote(WinPath(stateFile));
  if (!extra.empty()) command += L" " + Widen(extra);
  HANDLE read = nullptr;
  // A console of its own, so that Ctrl+C reaches the server alone.
  if (!StartWithOutput(&process_, command, CREATE_NEW_CONSOLE, &read)) return false;
  std::string output;
  const DWORD start = Now();
  while (Now() - start < 30000) {
    DWORD available = 0;
    if (!PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      char buffer[512];
      DWORD got = 0;
      if (!ReadFile(read, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) break;
      output.append(buffer, got);
      if (output.find("已就绪: ") != std::string::npos) {
        CloseHandle(read);
        running_ = true;
        return true;
      }
    } else {
      Sleep(20);
    }
  }
  CloseHandle(read);
  std::fprintf(stderr, "card server did not get ready: %s\n", output.c_str());
  process_.Kill();
  return false;
}

bool ServedCard::Stop() {
  if (!running_) return true;
  running_ = false;
  // Ctrl+C makes the server save its state and end. It goes to every process
  // of a console: join the server's, ignore it here, send, leave. (Wine does
  // not deliver Ctrl+Break to a process group.)
  FreeConsole();
  if (AttachConsole(process_.id())) {
    SetConsoleCtrlHandler(nullptr, TRUE);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
    // Inherited by later children otherwise.
    SetConsoleCtrlHandler(nullptr, FALSE);
  }
  const DWORD code = process_.Wait(15000);
  if (code == STILL_ACTIVE) {
    process_.Kill();
    return false;
  }
  process_.Kill();  // closes the handles
  return code == 0;
}

int RunCli(const std::wstring& arguments, std::string* out, const std::string& trustedKeys) {
  Process process;
  HANDLE read = nullptr;
  bool started = false;
  {
    TrustedKeysFor keys(trustedKeys);
    started = StartWithOutput(&process, Quote(CliPath()) + L" " + arguments, 0, &read);
  }
  if (!started) return -1;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(read);
  const DWORD code = process.Wait(600000);
  if (out) *out = text;
  return static_cast<int>(code);
}

// ---- The dialog program -----------------------------------------------------

namespace {

struct FindDialog {
  DWORD processId;
  HWND found;
};

BOOL CALLBACK FindDialogProc(HWND window, LPARAM lParam) {
  auto* find = reinterpret_cast<FindDialog*>(lParam);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != find->processId || !IsWindowVisible(window)) return TRUE;
  wchar_t className[64] = {}, title[128] = {};
  GetClassNameW(window, className, 64);
  GetWindowTextW(window, title, 128);
  if (wcscmp(className, L"#32770") == 0 && wcscmp(title, kAppTitle) == 0 &&
      GetWindow(window, GW_OWNER) == nullptr) {
    find->found = window;
    return FALSE;
  }
  return TRUE;
}

struct FindOwned {
  HWND owner;
  HWND found;
};

BOOL CALLBACK FindOwnedProc(HWND window, LPARAM lParam) {
  auto* find = reinterpret_cast<FindOwned*>(lParam);
  if (window != find->owner && IsWindowVisible(window) &&
      GetWindow(window, GW_OWNER) == find->owner) {
    find->found = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindFileNameEdit(HWND window, LPARAM lParam) {
  wchar_t className[32] = {};
  GetClassNameW(window, className, 32);
  if (GetDlgCtrlID(window) == 0x47C && _wcsicmp(className, L"Edit") == 0) {
    *reinterpret_cast<HWND*>(lParam) = window;
    return FALSE;
  }
  return TRUE;
}

std::wstring WindowText(HWND window) {
  wchar_t buffer[4096] = {};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                      5000, &result);
  return buffer;
}

}  // namespace

ToolApp::~ToolApp() {
  struct EmptyTheKeys {
    ~EmptyTheKeys() { SetDialogTrustedKeys(""); }
  } afterwards;
  if (process_.handle() != nullptr && process_.Wait(0) == STILL_ACTIVE) {
    // Close any box so that the dialog can take the close request.
    for (int i = 0; i < 3; ++i) {
      if (HWND box = WaitOwnedWindow(0)) PostMessageW(box, WM_CLOSE, 0, 0);
      Sleep(100);
    }
    PostClose();
    process_.Wait(5000);
  }
}

bool ToolApp::Start(const std::wstring& virtualCards, const std::string& trustedKeys) {
  SetEnvironmentVariableW(L"TALVOX_VIRTUAL_CARDS", virtualCards.empty() ? nullptr : virtualCards.c_str());
  bool started = false;
  SetDialogTrustedKeys(trustedKeys);
  started = process_.Start(Quote(WinPath(TALVOX_TOOL_PATH)));
  SetEnvironmentVariableW(L"TALVOX_VIRTUAL_CARDS", nullptr);
  if (!started) return false;
  const DWORD start = Now();
  while (Now() - start < 30000) {
    FindDialog find{process_.id(), nullptr};
    EnumWindows(FindDialogProc, reinterpret_cast<LPARAM>(&find));
    if (find.found != nullptr) {
      dialog_ = find.found;
      return true;
    }
    if (process_.Wait(0) != STILL_ACTIVE) return false;
    Sleep(20);
  }
  return false;
}

void ToolApp::Click(int id) { PostMessageW(GetDlgItem(dialog_, id), BM_CLICK, 0, 0); }

std::wstring ToolApp::Text(int id) const { return WindowText(GetDlgItem(dialog_, id)); }

bool ToolApp::Enabled(int id) const { return IsWindowEnabled(GetDlgItem(dialog_, id)) != FALSE; }

bool ToolApp::WaitEnabled(int id, bool enabled, DWORD timeoutMs) const {
  const DWORD start = Now();
  do {
    if (Enabled(id) == enabled) return true;
    Sleep(20);
  } while (Now() - start < timeoutMs);
  return Enabled(id) == enabled;
}

HWND ToolApp::WaitOwnedWindow(DWORD timeoutMs) const {
  const DWORD thread = GetWindowThreadProcessId(dialog_, nullptr);
  const DWORD start = Now();
  for (;;) {
    FindOwned find{dialog_, nullptr};
    EnumThreadWindows(thread, FindOwnedProc, reinterpret_cast<LPARAM>(&find));
    if (find.found != nullptr) return find.found;
    if (Now() - start >= timeoutMs) return nullptr;
    Sleep(20);
  }
}

std::wstring ToolApp::WaitMessageBox(HWND* box, DWORD timeoutMs) const {
  *box = WaitOwnedWindow(timeoutMs);
  if (*box == nullptr) return L"(no message box)";
  // The text appears with the box; wait until its static has it.
  const DWORD start = Now();
  std::wstring text;
  do {
    text = WindowText(GetDlgItem(*box, 0xFFFF));
    if (!text.empty()) break;
    Sleep(20);
  } while (Now() - start < 5000);
  return text;
}

void ToolApp::PressOk(HWND box) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  const DWORD start = Now();
  while (IsWindow(box) && Now() - start < 5000) Sleep(10);
}

std::wstring ToolApp::TakeMessageBox(DWORD timeoutMs) const {
  HWND box = nullptr;
  std::wstring text = WaitMessageBox(&box, timeoutMs);
  if (box != nullptr) PressOk(box);
  return text;
}

bool ToolApp::ChooseFile(const std::wstring& windowsPath) {
  Click(1000);
  HWND fileDialog = WaitOwnedWindow(15000);
  if (fileDialog == nullptr) return false;
  HWND edit = nullptr;
  const DWORD start = Now();
  while (edit == nullptr && Now() - start < 5000) {
    EnumChildWindows(fileDialog, FindFileNameEdit, reinterpret_cast<LPARAM>(&edit));
    if (edit == nullptr) Sleep(20);
  }
  if (edit == nullptr) return false;
  DWORD_PTR result = 0;
  SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(windowsPath.c_str()),
                      SMTO_ABORTIFHUNG, 5000, &result);
  PostMessageW(fileDialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  const DWORD closing = Now();
  while (IsWindow(fileDialog) && Now() - closing < 10000) Sleep(20);
  return !IsWindow(fileDialog);
}

void ToolApp::PostClose() { PostMessageW(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0); }

bool ToolApp::CloseAndWait(DWORD timeoutMs) {
  PostClose();
  return process_.Wait(timeoutMs) == 0;
}

// ---- Pixels -----------------------------------------------------------------

namespace {

// Screen pixels of `rect` (screen coordinates) as 0x00RRGGBB, top row first.
std::vector<uint32_t> CaptureScreen(const RECT& rect) {
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const auto* source = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = source[i] & 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

uint32_t Rgb(COLORREF colour) {
  return (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
}

// What the progress control paints for `percent` on a client area of w x h.
std::vector<uint32_t> RenderBar(int w, int h, int percent) {
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const double fraction = percent / 100.0;
  RECT client{0, 0, w, h};
  RECT filled = client, unfilled = client;
  filled.right = static_cast<int>(w * fraction);
  unfilled.left = filled.right;
  HBRUSH bar = CreateSolidBrush(GetSysColor(COLOR_HIGHLIGHT));
  HBRUSH back = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
  FillRect(memory, &filled, bar);
  FillRect(memory, &unfilled, back);
  DeleteObject(bar);
  DeleteObject(back);
  wchar_t text[16];
  swprintf(text, 16, L"%d%%", percent);
  SetBkMode(memory, TRANSPARENT);
  auto draw = [&](const RECT& part, COLORREF colour) {
    HRGN region = CreateRectRgnIndirect(&part);
    SelectClipRgn(memory, region);
    SetTextColor(memory, colour);
    RECT whole = client;
    DrawTextW(memory, text, -1, &whole, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectClipRgn(memory, nullptr);
    DeleteObject(region);
  };
  draw(filled, GetSysColor(COLOR_WINDOW));
  draw(unfilled, GetSysColor(COLOR_HIGHLIGHT));
  GdiFlush();
  const auto* source = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = source[i] & 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

}  // namespace

BarReading ReadProgressBar(HWND progress) {
  BarReading reading;
  RECT client;
  if (!GetClientRect(progress, &client)) return reading;
  POINT origin{0, 0};
  ClientToScreen(progress, &origin);
  RECT screen{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
  const std::vector<uint32_t> pixels = CaptureScreen(screen);
  const int w = client.right, h = client.bottom;
  reading.clientWidth = w;
  const uint32_t bar = Rgb(GetSysColor(COLOR_HIGHLIGHT));
  int filled = 0;
  while (filled < w && pixels[static_cast<size_t>(filled)] == bar) ++filled;
  reading.filledWidth = filled;
  for (int percent = 0; percent <= 200; ++percent) {
    if (RenderBar(w, h, percent) == pixels) {
      reading.percent = percent;
      break;
    }
  }
  return reading;
}

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi;
}

std::string ScreenshotDir() {
  std::string dir = std::string(TALVOX_BUILD_DIR) + "/gui-screenshots/dpi" + std::to_string(ScreenDpi());
  std::error_code ec;
  std::filesystem::create_directories(WinPath(dir), ec);
  return dir;
}

namespace {

void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  PutBe32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

}  // namespace

bool SaveScreenshot(const std::vector<HWND>& windows, const std::string& fileName) {
  RECT all{};
  bool first = true;
  for (HWND window : windows) {
    RECT rect;
    if (window == nullptr || !GetWindowRect(window, &rect)) continue;
    if (first) all = rect, first = false;
    else UnionRect(&all, &all, &rect);
  }
  if (first) return false;
  const int w = all.right - all.left, h = all.bottom - all.top;
  const std::vector<uint32_t> pixels = CaptureScreen(all);
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(h) * (w * 3 + 1));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y) * w + x];
      raw.push_back(static_cast<uint8_t>(p >> 16));
      raw.push_back(static_cast<uint8_t>(p >> 8));
      raw.push_back(static_cast<uint8_t>(p));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(size);
  compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> header;
  PutBe32(&header, static_cast<uint32_t>(w));
  PutBe32(&header, static_cast<uint32_t>(h));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(&png, "IHDR", header);
  Chunk(&png, "IDAT", packed);
  Chunk(&png, "IEND", {});
  std::ofstream out(std::filesystem::path(WinPath(ScreenshotDir() + "/" + fileName)),
                    std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

}  // namespace talvox::gui

namespace talvox::gui {

namespace {

int Luminance(uint32_t rgb) {
  return (((rgb >> 16) & 0xFF) * 30 + ((rgb >> 8) & 0xFF) * 59 + (rgb & 0xFF) * 11) / 100;
}

// A character's picture in `font`, black on white, as luminance values.
std::vector<int> Glyph(HFONT font, wchar_t character, int size) {
  std::vector<int> picture(static_cast<size_t>(size) * size);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
  HGDIOBJ oldFont = SelectObject(memory, font);
  RECT all{0, 0, size, size};
  FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetTextColor(memory, RGB(0, 0, 0));
  SetBkMode(memory, TRANSPARENT);
  TextOutW(memory, 2, 2, &character, 1);
  GdiFlush();
  const auto* source = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = Luminance(source[i] & 0xFFFFFF);
  SelectObject(memory, oldFont);
  SelectObject(memory, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return picture;
}

}  // namespace

InkBox FindInk(HWND window, int inset) {
  InkBox box;
  if (!GetClientRect(window, &box.client)) return box;
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const int w = box.client.right, h = box.client.bottom;
  if (w <= 2 * inset || h <= 2 * inset) return box;
  const std::vector<uint32_t> pixels =
      CaptureScreen(RECT{origin.x, origin.y, origin.x + w, origin.y + h});
  // The background: the most common colour inside the inset.
  std::map<uint32_t, int> counts;
  for (int y = inset; y < h - inset; ++y) {
    for (int x = inset; x < w - inset; ++x) ++counts[pixels[static_cast<size_t>(y) * w + x]];
  }
  uint32_t background = 0;
  int most = -1;
  for (const auto& [colour, count] : counts) {
    if (count > most) most = count, background = colour;
  }
  const int backLuminance = Luminance(background);
  for (int y = inset; y < h - inset; ++y) {
    for (int x = inset; x < w - inset; ++x) {
      if (std::abs(Luminance(pixels[static_cast<size_t>(y) * w + x]) - backLuminance) < 40) continue;
      if (box.empty) {
        box.ink = RECT{x, y, x + 1, y + 1};
        box.empty = false;
      } else {
        box.ink.left = std::min<LONG>(box.ink.left, x);
        box.ink.top = std::min<LONG>(box.ink.top, y);
        box.ink.right = std::max<LONG>(box.ink.right, x + 1);
        box.ink.bottom = std::max<LONG>(box.ink.bottom, y + 1);
      }
    }
  }
  return box;
}

bool HasGlyph(HFONT font, wchar_t character) {
  constexpr int kSize = 96;
  const std::vector<int> picture = Glyph(font, character, kSize);
  if (std::all_of(picture.begin(), picture.end(), [](int v) { return v > 200; })) return false;
  // Unassigned code points: what the font system draws for a missing glyph.
  for (wchar_t missing : {static_cast<wchar_t>(0x0378), static_cast<wchar_t>(0x0FFF),
                          static_cast<wchar_t>(0x2FFF)}) {
    if (Glyph(font, missing, kSize) == picture) return false;
  }
  return true;
}

}  // namespace talvox::gui
