#include "win32/child_process.h"

#include <cstring>
#include <filesystem>

#include "base/wide_win32.h"

namespace talvox::test {

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring TalvoxExe() { return ProgramFolder() + L"\\talvox.exe"; }

std::wstring WindowsPath(const std::string& hostPath) {
  std::wstring path = L"Z:" + win32::Widen(hostPath);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

ChildProcess::~ChildProcess() {
  if (info_.hProcess) {
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, 5000);
    }
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }
  if (out_) CloseHandle(out_);
}

bool ChildProcess::Start(const std::wstring& commandLine,
                         const std::vector<std::wstring>& environment) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(&out_, &write, &inherit, 0)) return false;
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);

  // Our environment plus the extra entries, as a double-terminated block.
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p; p += wcslen(p) + 1) block.append(p).push_back(L'\0');
  FreeEnvironmentStringsW(current);
  for (const auto& entry : environment) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = write;
  std::wstring line = commandLine;
  // A console of its own, so that Ctrl+C can be sent to it alone.
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                           &startup, &info_);
  CloseHandle(write);
  return ok != FALSE;
}

void ChildProcess::ReadAvailable() {
  DWORD available = 0;
  while (PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(out_, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    output_.append(buffer, got);
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    ReadAvailable();
    if (output_.find(text) != std::string::npos) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    if (WaitForSingleObject(info_.hProcess, 10) == WAIT_OBJECT_0) {
      ReadAvailable();
      return output_.find(text) != std::string::npos;
    }
  }
}

int ChildProcess::Wait(DWORD timeoutMs) {
  DWORD start = GetTickCount();
  // Keep draining the pipe so that a talkative child never blocks on it.
  while (WaitForSingleObject(info_.hProcess, 10) == WAIT_TIMEOUT) {
    ReadAvailable();
    if (GetTickCount() - start > timeoutMs) return -1;
  }
  // What is still in the pipe after the end.
  for (;;) {
    char buffer[4096];
    DWORD got = 0;
    DWORD available = 0;
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    if (!ReadFile(out_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    output_.append(buffer, got);
  }
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return static_cast<int>(code);
}

bool ChildProcess::SendCtrlC() {
  // Ctrl+C goes to every process on a console: join the child's, ignore it
  // here, send, and leave again. (Wine refuses Ctrl+Break to a process group,
  // which is the other way on Windows.)
  FreeConsole();
  if (!AttachConsole(info_.dwProcessId)) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);
  BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  // Ignoring Ctrl+C is inherited: later children must not start with it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  return sent != FALSE;
}

int RunTalvox(const std::wstring& args, std::string* output,
              const std::vector<std::wstring>& environment, DWORD timeoutMs) {
  ChildProcess child;
  if (!child.Start(L"\"" + TalvoxExe() + L"\" " + args, environment)) return -1;
  int code = child.Wait(timeoutMs);
  if (output) *output = child.output();
  return code;
}

}  // namespace talvox::test
