// What the card commands (`list`, `update`, `backup`, `verify`, `restore`)
// share: the device options and layers they look at, and the printer of a
// job's log lines and progress.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "device/probe.h"
#include "card/virtual_layer.h"
#include "engine/job_reporter.h"

namespace talvox::cli {

constexpr const char* kCardOptionHelp =
    "由 `talvox card serve` 提供的虚拟声卡 (可重复): Linux 上为套接字路径, Windows 上为 "
    "\\\\.\\pipe\\NAME 命名管道; 环境变量 TALVOX_VIRTUAL_CARDS 可再给出一个列表 "
    "(Linux 以 ':' 分隔, Windows 以 ';' 分隔)";

struct DeviceOptions {
  std::vector<std::string> cards;  // --card socket paths
  bool sim = false;
  std::string simMode;             // rom, flashloader, running; empty: by build
  std::string simFlash;            // --sim-flash FILE
  bool simEmulate = false;         // --sim-emulate
};

// The layers a command looks at: the host's own interfaces, socket cards, and
// the in-process virtual card. Keeps them alive together.
struct Devices {
  std::unique_ptr<DeviceLayer> platform;
  std::unique_ptr<DeviceLayer> sockets;
  std::unique_ptr<VirtualCardLayer> sim;
  CompositeDeviceLayer all;
};

// Interfaces that carry the card's IDs but could not be opened for lack of
// permission: the user is told how to get access, never just "no card".
std::vector<InaccessibleDevice> InaccessibleCardInterfaces(DeviceLayer& layer);
// On stderr: each of `what` that could not be opened, then the hint.
void PrintAccessProblems(const std::vector<std::string>& what, const std::string& hint);
// The card interfaces of `layer` that could not be opened, with the layer's hint.
void PrintCardAccessProblems(DeviceLayer& layer);

// Builds the device layers; false with *error for bad options.
bool OpenDevices(const DeviceOptions& options, Devices* devices, std::string* error);

// --card and --sim.
void AddDeviceOptions(CLI::App* command, DeviceOptions* options);
// --sim-mode, --sim-flash and --sim-emulate (the commands that run a job).
void AddSimOptions(CLI::App* command, DeviceOptions* options);
// The usage error for --sim-mode, --sim-flash or --sim-emulate without --sim,
// or "".
std::string SimOptionsProblem(const DeviceOptions& options);
// Writes the --sim card's flash back to --sim-flash after a job; true when
// there is nothing to write.
bool SaveSimFlash(const DeviceOptions& options, Devices& devices, std::string* error);

// Whether stdout is a terminal (the progress bar's condition).
bool StdoutIsTerminal();
// User and system CPU time this process has spent, in seconds.
double ProcessCpuSeconds();

// Prints a job's log lines and progress: a bar on a terminal, plain lines
// otherwise, or one JSON object per event.
class ConsoleReporter : public JobReporter {
 public:
  ConsoleReporter(bool asJson, bool terminal) : json_(asJson), terminal_(terminal) {}

  void AppendLog(const std::string& text) override;
  void SetPos(int pos) override;
  // Ends the bar's line; call before the final message.
  void Finish();

  bool sawBootRom() const { return sawBootRom_; }

  static void Emit(const nlohmann::json& object);

 private:
  void DrawBar();

  bool json_;
  bool terminal_;
  bool barShown_ = false;
  bool sawBootRom_ = false;
  int pos_ = 0;
};

}  // namespace talvox::cli
