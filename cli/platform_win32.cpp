// The command line's host services on Windows.
#include "cli/platform.h"

#include "base/text.h"

#include <windows.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace talvox::cli {
namespace {

std::atomic<int> gInterrupts{0};
// Set when the jobs have ended; a close event waits for it.
HANDLE gWorkDone = nullptr;

BOOL WINAPI OnConsoleInterrupt(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gInterrupts.fetch_add(1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this returns: hold it until the running jobs
      // have ended (Windows allows a few seconds before it ends the process
      // regardless).
      gInterrupts.fetch_add(1);
      if (gWorkDone) WaitForSingleObject(gWorkDone, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// The local time for the operator's screen; the records carry UTC.
std::string LocalTimeText() {
  SYSTEMTIME at{};
  GetLocalTime(&at);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", at.wYear, at.wMonth,
                at.wDay, at.wHour, at.wMinute, at.wSecond, at.wMilliseconds);
  return text;
}

}  // namespace

void CatchInterrupts() {
  if (!gWorkDone) gWorkDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A parent that ignores Ctrl+C passes that on to its children; the tool
  // must hear it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE);
}

const std::atomic<int>& Interrupts() { return gInterrupts; }

void InterruptibleWorkDone() {
  if (gWorkDone) SetEvent(gWorkDone);
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return "";
  std::string text;
  for (DWORD i = 0; i < length; ++i) text += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  return text;
}

std::string DefaultResultLogPath() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) return "talvox-results.jsonl";
  return std::string(base) + "\\talvox\\results.jsonl";
}

std::string UtcNow() { return UtcTimestamp(std::chrono::system_clock::now(), true); }
std::string LocalTimeNow() { return LocalTimeText(); }

bool StdoutIsTerminal() { return _isatty(1) != 0; }

bool TerminalSize(int* columns, int* rows) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  *columns = info.srWindow.Right - info.srWindow.Left + 1;
  *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return *columns > 0;
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& t) {
    return ((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7;  // 100 ns units
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace talvox::cli
