// What the card commands (`list`, `update`, `backup`, `verify`, `restore`)
// share: the device options and layers they look at, and the printer of a
// job's log lines and progress.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/platform.h"
#include "device/probe.h"
#include "card/virtual_layer.h"
#include "engine/card_selection.h"
#include "cli/exit_code.h"
#include "device/report_trace.h"
#include "engine/job_reporter.h"
#include "engine/result_log.h"

namespace talvox::cli {

struct DeviceOptions {
  std::vector<std::string> cards;  // --card socket paths
  std::vector<std::string> ports;  // --port: cards at these ports (DeviceLayer::PortOf)
  std::vector<std::string> uids;   // --uid: the cards whose chip has this ID (ChipUidText)
  bool sim = false;
  std::string simMode;             // rom, flashloader, running; empty: by build
  std::string simFlash;            // --sim-flash FILE
  bool simEmulate = false;         // --sim-emulate
  bool verbose = false;            // -v: every report to and from the card on stderr
};

// The layers a command looks at (engine/card_selection.h) and the
// in-process virtual card of --sim.
struct Devices : JobLayers {
  std::unique_ptr<VirtualCardLayer> sim;
  std::unique_ptr<TracedDeviceLayer> traced;  // -v: the tap over `all` (JobLayer)
  // --uid: the job's layers before the choice, and only the ports where a
  // chip with a given ID hangs; the IDs that no card had.
  CompositeDeviceLayer beforeUids;
  std::unique_ptr<DeviceLayer> atUids;
  std::vector<std::string> uidsNotFound;
};

// The host's layer, served cards (sockets on POSIX hosts, pipes on Windows)
// and TALVOX_VIRTUAL_CARDS, as the card rules of the core ask for them.
CardLayerFactory& CommandLineCardLayers();

// The layer a job runs on: `all`, or with --verbose a tap over it that prints
// every report to and from the card on stderr, one line each: the time since
// the first report, the direction, the report id, the length and the bytes.
DeviceLayer& JobLayer(const DeviceOptions& options, Devices& devices);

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

// Whether the job may start on the cards that the options leave it
// (engine/card_selection.h), with what to tell the user.
struct CardSelectionText {
  CardSelection::Outcome outcome = CardSelection::Ready;
  std::string message;                 // Missing, Ambiguous
  std::vector<std::string> missing;
  std::vector<InterfaceReport> cards;
};
CardSelectionText CheckCardSelection(const DeviceOptions& options, Devices& devices);
// The exit code of a job refused because it would have to guess its card:
// the command line lacks the choice, as with other usage errors.
constexpr int kExitAmbiguousCard = kExitUsage;
// A JSON description of the cards for an Ambiguous refusal.
nlohmann::json CardsJson(const std::vector<InterfaceReport>& cards);

// The options that fill DeviceOptions (--card, --sim, --port, --sim-mode,
// --sim-flash, --sim-emulate) are registered in registration.cpp.
// The usage error for --sim-mode, --sim-flash or --sim-emulate without --sim,
// or "".
std::string SimOptionsProblem(const DeviceOptions& options);
// Writes the --sim card's flash back to --sim-flash after a job; true when
// there is nothing to write.
bool SaveSimFlash(const DeviceOptions& options, Devices& devices, std::string* error);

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
  // Where the job is, for a person who asks while it runs: its card and
  // progress. Safe from any thread.
  std::string Whereabouts() const;

  static void Emit(const nlohmann::json& object);

 private:
  void DrawBar();

  bool json_;
  bool terminal_;
  bool barShown_ = false;
  bool sawBootRom_ = false;
  int pos_ = 0;
  std::atomic<int> shownPos_{0};
  mutable std::mutex cardMutex_;
  std::string card_;
};

// Runs one job (`what`: "升级", "备份", ...) to its end on a thread of its
// own while this thread heeds interrupts: the first says that the running
// job will finish and why, each later one what is still running
// (`reporter`'s whereabouts). Returns the job's result.
int32_t RunToItsEnd(const char* what, const ConsoleReporter& reporter,
                    const std::function<int32_t()>& job);

}  // namespace talvox::cli
