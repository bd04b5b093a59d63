// talvox: firmware packages, card discovery and updates from the command line.
#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"

#if defined(_WIN32)
#include <windows.h>

#include "base/wide_win32.h"
#endif

#if defined(_WIN32)
// Arguments come in as UTF-16 (paths with Chinese names included) and go on as
// UTF-8 like everything inside the tool.
int wmain(int argc, wchar_t** wargv) {
  // DLLs loaded by name come from the system folder only, never from the
  // program's or the current folder, where anyone could have put one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(talvox::win32::Narrow(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  talvox::cli::SetUpConsoleOutput();
  return talvox::cli::RunCommandLine(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  // A reader that goes away (`talvox update PKG --json | head`) must not end
  // the process in the middle of a job and leave the card half written: with
  // SIGPIPE ignored a write to the closed pipe only fails, the stream stops
  // printing and the job runs to its end, which decides the exit code.
  std::signal(SIGPIPE, SIG_IGN);
  return talvox::cli::RunCommandLine(argc, argv);
}
#endif
