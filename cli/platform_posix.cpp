// The command line's host services on POSIX systems.
#include "cli/platform.h"

#include "base/text.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace talvox::cli {
namespace {

std::atomic<int> gInterrupts{0};

extern "C" void OnInterrupt(int) { gInterrupts.fetch_add(1); }

// The local time for the operator's screen; the records carry UTC.
std::string LocalTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm at{};
  localtime_r(&seconds, &at);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", at.tm_year + 1900,
                at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec, millis);
  return text;
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // Restarted, so that a read or write in a job's thread never fails because
  // the operator pressed Ctrl+C.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<int>& Interrupts() { return gInterrupts; }

void InterruptibleWorkDone() {}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string DefaultResultLogPath() {
  // The base directory specification: a relative XDG_STATE_HOME is invalid
  // and ignored (it would put the log wherever the command was started).
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    return std::string(state) + "/talvox/results.jsonl";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "talvox-results.jsonl";
  return std::string(home) + "/.local/state/talvox/results.jsonl";
}

std::string UtcNow() { return UtcTimestamp(std::chrono::system_clock::now(), true); }
std::string LocalTimeNow() { return LocalTimeText(); }

bool StdoutIsTerminal() { return isatty(1) != 0; }

bool TerminalSize(int* columns, int* rows) {
  winsize size{};
  if (!isatty(1) || ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return false;
  *columns = size.ws_col;
  *rows = size.ws_row;
  return true;
}

double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace talvox::cli
