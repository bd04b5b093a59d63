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
  std::vector<std::string> ports;  // --port: cards at these ports (DeviceLayer::PortOf)
  std::vector<std::string> uids;   // --uid: the cards whose chip has this ID (ChipUidText)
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
  std::unique_ptr<DeviceLayer> named;  // a job's --card cards
  std::unique_ptr<VirtualCardLayer> sim;
  std::vector<std::unique_ptr<DeviceLayer>> atPorts;  // --port over the other layers
  // --uid: the job's layers before the choice, and only the ports where a
  // chip with a given ID hangs; the IDs that no card had.
  CompositeDeviceLayer beforeUids;
  std::unique_ptr<DeviceLayer> atUids;
  std::vector<std::string> uidsNotFound;
  CompositeDeviceLayer all;
};

// Interfaces that carry the card's IDs but could not be opened for lack of
// permission: the user is told how to get access, never just "no card".
std::vector<InaccessibleDevice> InaccessibleCardInterfaces(DeviceLayer& layer);
// On stderr: each of `what` that could not be opened, then the hint.
void PrintAccessProblems(const std::vector<std::string>& what, const std::string& hint);
// The card interfaces of `layer` that could not be opened, with the layer's hint.
void PrintCardAccessProblems(DeviceLayer& layer);

// Builds the device layers; false with *error for bad options. `list` and
// `detect` look at every card: the host's, --card, TALVOX_VIRTUAL_CARDS and --sim.
bool OpenDevices(const DeviceOptions& options, Devices* devices, std::string* error);
// The layers of a job (update, backup, verify, restore). When the options
// name cards (--card, --sim, --port), only those: the host's interfaces and
// TALVOX_VIRTUAL_CARDS only at a --port. Otherwise every card.
bool OpenJobDevices(const DeviceOptions& options, Devices* devices, std::string* error);

// Whether the job may start on the cards that the options leave it.
struct CardSelection {
  enum Outcome { Ready, Missing, Ambiguous } outcome = Ready;
  std::string message;                 // Missing, Ambiguous: what to tell the user
  std::vector<std::string> missing;    // Missing: the names given that found no card
  std::vector<InterfaceReport> cards;  // Ambiguous: the cards present
};
// Missing: a card named by --card, --sim or --port is not present as a card
// (the job's result is then -10, and nothing is touched). Ambiguous: nothing
// was named and more than one card is present; the job would have to guess.
CardSelection CheckCardSelection(const DeviceOptions& options, Devices& devices);
// The exit code of a job refused because it would have to guess its card:
// the command line lacks the choice, as with other usage errors.
constexpr int kExitAmbiguousCard = 2;
// A JSON description of the cards for an Ambiguous refusal.
nlohmann::json CardsJson(const std::vector<InterfaceReport>& cards);

// --card and --sim.
void AddDeviceOptions(CLI::App* command, DeviceOptions* options);
// --port and --uid (the commands that run a job).
void AddPortOption(CLI::App* command, DeviceOptions* options);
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
// The device time the in-process virtual cards (--sim) modeled so far, in
// seconds; 0 without them.
double SimDeviceSeconds(const Devices& devices);

// Prints a job's log lines and progress: a bar on a terminal, plain lines
// otherwise, or one JSON object per event.
class ConsoleReporter : public JobReporter {
 public:
  ConsoleReporter(bool asJson, bool terminal) : json_(asJson), terminal_(terminal) {}

  void AppendLog(const std::string& text) override;
  void SetPos(int pos) override;
  // Names the card the job works on: a line, or {"event": "card"}.
  void CardChosen(const std::string& path, const std::string& port,
                  const std::string& uid) override;
  // The package's signature: its log lines, or {"event": "signature", ...}.
  void SignatureChecked(const signing::SignatureVerdict& verdict) override;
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
