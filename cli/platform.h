// What the command line needs of the host beyond the device backends: the
// one interrupt handler, the host's name, clocks and the terminal. One file
// per platform (platform_posix.cpp, platform_win32.cpp); nothing else in cli/
// asks the system for these.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace talvox::cli {

// From now on an interrupt only counts: Ctrl+C, SIGINT and SIGTERM on POSIX
// hosts; Ctrl+C, Ctrl+Break and the console's close event on Windows. A job
// is never abandoned (a card half written is worse than a late stop); the
// caller reads the count, finishes what runs, starts nothing new and says so.
void CatchInterrupts();
const std::atomic<int>& Interrupts();
// The jobs have ended: a console close that waits in the handler may let the
// process end now (Windows ends it anyway after its own grace time).
void InterruptibleWorkDone();

std::string HostName();
// The result log when none is named: talvox/results.jsonl in the user's state
// folder ($XDG_STATE_HOME or ~/.local/state; %LOCALAPPDATA% on Windows), or
// talvox-results.jsonl here when there is none.
std::string DefaultResultLogPath();
// Now, as ISO 8601 with milliseconds: UTC ("...Z", for records) or the
// host's local time (for a person at the line).
std::string UtcNow();
std::string LocalTimeNow();

bool StdoutIsTerminal();
// The terminal's columns and rows on stdout; false when it is no terminal.
bool TerminalSize(int* columns, int* rows);
// User and system CPU time this process has spent, in seconds.
double ProcessCpuSeconds();

}  // namespace talvox::cli
