// talvox_gui_bench: the same update of the same package on the same virtual
// card (flashloader mode, high-speed timing model, served on a named pipe),
// through the dialog and through `talvox.exe update`, under Wine.
//
//   talvox_gui_bench [RUNS]      (default 3; prints one line per run and medians)
//
// Figures:
//   device_s   the timing model's device-bound time of the job, from the same
//              job run in-process on a virtual clock (the model is exact, so
//              the served card spends the same)
//   dialog     wall time from the press of "升级" to the result box, / device_s;
//              the dialog process's CPU time over the same span (the worker's
//              job included), and the dialog thread's alone, / device_s; the
//              thread's share less the cost of opening the result box, which
//              falls inside the span (measured by showing the box once more)
//   cli        wall time of the whole `talvox.exe update` process, / device_s,
//              and the same less the start and end of a talvox.exe process
//              under Wine (measured with `talvox.exe --version`)
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "card/virtual_layer.h"
#include "engine/update_thread.h"
#include "gui/gui_driver.h"
#include "package/package.h"

namespace talvox::gui {
namespace {

double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency.QuadPart;
}

// The dialog process as the host sees it (Wine runs each Windows thread as a
// host thread, the Windows main thread on the process's first one): CPU time
// in nanoseconds from /proc, whole process and main thread. Windows'
// GetThreadTimes does not answer for another process's threads under Wine.
struct HostCpu {
  double process = -1;
  double mainThread = -1;
};

// Empty when the file is gone (a thread or process that ended meanwhile).
std::string ReadProcFile(const std::string& path) {
  try {
    std::ifstream in(std::filesystem::path(WinPath(path)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return std::string();
  }
}

// The host process whose program is TALVOX_TOOL_PATH (there is one: the
// tool runs as a single instance).
long FindHostPid() {
  const std::wstring windowsPath = WinPath(TALVOX_TOOL_PATH);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(WinPath("/proc"), ec)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    const std::string cmdline = ReadProcFile("/proc/" + std::string(name.begin(), name.end()) + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::wstring wide(argv0.begin(), argv0.end());
    if (_wcsicmp(wide.c_str(), windowsPath.c_str()) == 0 || argv0 == TALVOX_TOOL_PATH) {
      return std::stol(std::string(name.begin(), name.end()));
    }
  }
  return -1;
}

HostCpu ReadHostCpu(long pid) {
  HostCpu cpu;
  if (pid < 0) return cpu;
  const std::string base = "/proc/" + std::to_string(pid);
  cpu.process = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(WinPath(base + "/task"), ec)) {
    const std::wstring tid = entry.path().filename().wstring();
    const std::string stat = ReadProcFile(base + "/task/" + std::string(tid.begin(), tid.end()) + "/schedstat");
    if (stat.empty()) continue;
    const double ns = std::stod(stat.substr(0, stat.find(' ')));
    cpu.process += ns / 1e9;
    if (std::string(tid.begin(), tid.end()) == std::to_string(pid)) cpu.mainThread = ns / 1e9;
  }
  return cpu;
}

double DeviceSeconds(const FirmwarePackage& package) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  VirtualCardConfig config;
  config.startMode = CardStartMode::Flashloader;
  config.timing = CardTimingModel::HighSpeed;
  VirtualCard& card = layer.AddCard(config);
  NullJobReporter reporter;
  CUSBUpdateThread worker(layer, reporter, clock);
  worker.SetPackage(&package);
  if (worker.RunUpdateJob() != 0) return -1;
  return card.modeledDeviceUs() / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace talvox::gui

int main(int argc, char** argv) {
  using namespace talvox::gui;
  SetProcessDPIAware();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = HostDir("bench");
  const std::string package = dir + "/fw.ekf";
  {
    talvox::LoadOutcome loaded = talvox::LoadPackageFile(TALVOX_SAMPLE_EKF);
    if (!loaded.package) {
      std::fprintf(stderr, "cannot load %s\n", TALVOX_SAMPLE_EKF);
      return 1;
    }
    FILE* out = _wfopen(WinPath(package).c_str(), L"wb");
    fwrite(loaded.package->data(), 1, loaded.package->size(), out);
    fclose(out);
  }
  talvox::LoadOutcome loaded = talvox::LoadPackageFile(TALVOX_SAMPLE_EKF);
  const double device = DeviceSeconds(*loaded.package);
  std::printf("package %s (%zu bytes), device-bound time %.3f s\n", TALVOX_SAMPLE_EKF,
              loaded.package->size(), device);

  // A talvox.exe process that does nothing: its start and end under Wine.
  std::vector<double> startups;
  for (int i = 0; i < 3; ++i) {
    const double start = Seconds();
    RunCli(L"--version");
    startups.push_back(Seconds() - start);
  }
  const double startup = Median(startups);

  std::vector<double> dialogWall, dialogCpu, dialogUi, dialogIdle, dialogBox, cliWall;
  for (int run = 0; run < runs; ++run) {
    const std::string name = "bench" + std::to_string(run);
    {
      ServedCard card;
      if (!card.Start(name + "d", "flashloader", dir + "/" + name + "d.state", "--timing hs")) return 1;
      SetRememberedPath(WinPath(package));
      ToolApp app;
      if (!app.Start(card.pipe()) || !app.WaitEnabled(1004, true, 5000)) return 1;
      Sleep(1500);  // past the start-up work and the first look for cards
      const long pid = FindHostPid();
      // The same span without a job, for comparison: the idle loop's share.
      const HostCpu idleBefore = ReadHostCpu(pid);
      Sleep(static_cast<DWORD>(device * 1000));
      const HostCpu idleAfter = ReadHostCpu(pid);
      dialogIdle.push_back((idleAfter.mainThread - idleBefore.mainThread) / device);
      const HostCpu before = ReadHostCpu(pid);
      const double start = Seconds();
      app.Click(1004);
      HWND box = nullptr;
      const std::wstring text = app.WaitMessageBox(&box, 120000);
      const double wall = Seconds() - start;
      const HostCpu after = ReadHostCpu(pid);
      if (pid < 0) std::fprintf(stderr, "the dialog's host process was not found\n");
      // The whole process (the worker's job included) and the dialog's thread
      // alone: painting, the log pane, the message loop.
      const double cpu = after.process - before.process;
      const double ui = after.mainThread - before.mainThread;
      if (text != L"固件升级成功!") return 1;
      ToolApp::PressOk(box);
      // What opening the result box itself cost the dialog's thread (it lies
      // inside the span above): the same box once more, asked for by hand.
      Sleep(1000);
      const HostCpu boxBefore = ReadHostCpu(pid);
      PostMessageW(app.dialog(), 1001 /* WM_UPDATE_RESULT */, 0, 0);
      app.WaitMessageBox(&box, 10000);
      dialogBox.push_back(ReadHostCpu(pid).mainThread - boxBefore.mainThread);
      ToolApp::PressOk(box);
      app.CloseAndWait();
      dialogWall.push_back(wall);
      dialogCpu.push_back(cpu);
      dialogUi.push_back(ui);
    }
    {
      ServedCard card;
      if (!card.Start(name + "c", "flashloader", dir + "/" + name + "c.state", "--timing hs")) return 1;
      std::string output;
      const double start = Seconds();
      const int code = RunCli(L"update \"" + WinPath(package) + L"\" --card " + card.pipe(), &output);
      const double wall = Seconds() - start;
      if (code != 0) {
        std::fprintf(stderr, "%s\n", output.c_str());
        return 1;
      }
      cliWall.push_back(wall);
    }
    std::printf("run %d: dialog %.3f s (%.4f x device), dialog CPU %.3f s (%.2f %%), of it the "
                "dialog thread %.3f s (%.2f %%), of that the result box %.3f s, idle %.2f %% of as long; "
                "cli %.3f s (%.4f x device), less start-up %.3f s (%.4f x device)\n",
                run + 1, dialogWall.back(), dialogWall.back() / device, dialogCpu.back(),
                100 * dialogCpu.back() / device, dialogUi.back(), 100 * dialogUi.back() / device,
                dialogBox.back(), 100 * dialogIdle.back(),
                cliWall.back(), cliWall.back() / device,
                cliWall.back() - startup, (cliWall.back() - startup) / device);
  }
  const double dw = Median(dialogWall), dc = Median(dialogCpu), du = Median(dialogUi),
               cw = Median(cliWall);
  std::vector<double> jobUi;
  for (size_t i = 0; i < dialogUi.size(); ++i) jobUi.push_back(dialogUi[i] - dialogBox[i]);
  const double ju = Median(jobUi);
  std::printf("median of %d: device %.3f s | dialog wall %.3f s = %.4f x device, CPU %.4f s = "
              "%.2f %%, dialog thread %.4f s = %.2f %% (less the result box %.4f s = %.2f %%) | talvox.exe wall %.3f s = %.4f x device; process start-up %.3f s; less "
              "start-up %.4f x device\n",
              runs, device, dw, dw / device, dc, 100 * dc / device, du, 100 * du / device, ju, 100 * ju / device, cw, cw / device, startup,
              (cw - startup) / device);
  return 0;
}
