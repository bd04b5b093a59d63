// Starting talvox.exe from a test under Wine, with its output captured.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace talvox::test {

// The folder of the running test program (where talvox.exe is built too).
std::wstring ProgramFolder();
// talvox.exe beside the test program.
std::wstring TalvoxExe();
// A Windows path for a host path given in UTF-8 (Z:\...), as Wine maps the
// root.
std::wstring WindowsPath(const std::string& hostPath);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // ends a process still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `commandLine` on a console of its own with stdout and stderr on
  // one pipe. `environment` entries NAME=VALUE are added to ours.
  bool Start(const std::wstring& commandLine, const std::vector<std::wstring>& environment = {});
  // Reads output until `text` has appeared or `timeoutMs` passed.
  bool WaitForOutput(const std::string& text, DWORD timeoutMs);
  // Waits for the end and reads what is left; -1 on time-out.
  int Wait(DWORD timeoutMs);
  // Ctrl+C to the process, as a user at its console would press it.
  bool SendCtrlC();
  const std::string& output() const { return output_; }
  DWORD pid() const { return info_.dwProcessId; }

 private:
  void ReadAvailable();
  PROCESS_INFORMATION info_{};
  HANDLE out_ = nullptr;
  std::string output_;
};

// Runs talvox.exe with `args` to its end; returns the exit code (or -1) and
// fills *output with what it printed.
int RunTalvox(const std::wstring& args, std::string* output,
              const std::vector<std::wstring>& environment = {}, DWORD timeoutMs = 120000);

}  // namespace talvox::test
