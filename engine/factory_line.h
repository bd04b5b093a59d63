// The factory line: one update job per card, all at once (`--all`) or each
// card as it is plugged in (`--watch`). Each job runs on its own engine object
// and thread, on a device layer of its own that sees only its card's port, so
// that boot ROM, flashloader and restart re-enumerations never mix two cards
// up. Every job ends in a record (engine/result_log.h).
//
// The line's rules live here: where cards are looked for, which interfaces a
// job may take and which are named as passed over, when a port holds a new
// card, how an interrupt ends the line (the running jobs finish, nothing new
// starts). A front end shows what happens through FactoryObserver and owns
// the output; it never decides any of the above.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"
#include "device/probe.h"
#include "engine/result_log.h"
#include "package/package.h"
#include "package/signing/signature.h"

namespace talvox {

// Where the line finds cards: the host's interfaces, or one served card. Each
// served card is a source of its own, so that looking for new cards never
// connects to one that a job holds (the card would keep the look-up waiting
// while it serves the job).
struct CardSource {
  std::unique_ptr<DeviceLayer> layer;  // the one the line looks through
  // A layer of the job's own over the same cards.
  std::function<std::unique_ptr<DeviceLayer>()> open;
  bool served = false;   // one served card
  std::string lastPort;  // a served card's port as it named it last
};

// What makes the sources of a line or a job: the host's own layer, served
// cards, the cards TALVOX_VIRTUAL_CARDS names. Provided by the front end
// (the backends live outside the core).
class CardLayerFactory {
 public:
  virtual ~CardLayerFactory() = default;
  virtual std::unique_ptr<DeviceLayer> Host() = 0;
  // Null when this system has no served cards.
  virtual std::unique_ptr<DeviceLayer> Served(const std::vector<std::string>& addresses) = 0;
  virtual std::vector<std::string> EnvironmentCards() = 0;
  // The interface path under which Served shows the card at `address`.
  virtual std::string ServedPath(const std::string& address) = 0;
};

// The line's sources for the cards named by --card (`cards`) and --port
// (`ports`): the --card cards when named, else the host's and the
// environment's; with --port also the host's and the environment's (the line
// then takes only cards at those ports).
std::vector<CardSource> FactoryCardSources(CardLayerFactory& factory,
                                           const std::vector<std::string>& cards,
                                           const std::vector<std::string>& ports);

// A card the line will update.
struct FoundCard {
  std::string path;
  std::string port;
  DeviceMode mode = ModeNone;
  size_t source = 0;
};

// A card present that the line cannot update: it is named, never passed over
// in silence.
struct SkippedCard {
  enum Reason { PortUnknown, PathTooLong, SharedPort } reason = PortUnknown;
  std::string path;
  std::string port;
};
// "port_unknown", "path_too_long", "shared_port" (the JSON events' names).
const char* SkippedReasonName(SkippedCard::Reason reason);
// What to tell the operator, in Chinese.
const char* SkippedReasonText(SkippedCard::Reason reason);

// What one job shows while it runs, in order.
enum class JobState { Waiting, Rom, Flashloader, Sector, Fuse, Done, Failed };
// "waiting", "rom", "flashloader", "sector", "fuse", "done", "failed".
const char* JobStateName(JobState state);

// What the line tells its front end. Called on the line's own thread and on
// the jobs' threads (the calls for one port arrive in order); an
// implementation must return at once (hand output to a writer thread): a job
// never waits on output.
class FactoryObserver {
 public:
  virtual ~FactoryObserver() = default;
  virtual void JobStarted(const FoundCard& card) = 0;
  virtual void JobLog(const std::string& port, const std::string& text) = 0;
  virtual void JobChanged(const std::string& port, JobState state, int sector, int pos) = 0;
  // The package's signature as the job found it (log lines per card).
  virtual void JobSignature(const std::string& port, const signing::SignatureVerdict& verdict) {
    for (const std::string& line : signing::SignatureLogLines(verdict)) JobLog(port, line);
  }
  // The job's record, complete.
  virtual void JobFinished(const JobRecord& record) = 0;
  virtual void CardSkipped(const SkippedCard& card) = 0;
  // The card of a finished job left its port: a card there is a new card.
  virtual void PortEmptied(const std::string& port) { (void)port; }
  // The first interrupt: nothing new starts; `running` are the jobs that
  // will still finish. Each later one: what is still running.
  virtual void Stopping(const std::vector<std::string>& running) = 0;
  virtual void StillRunning(const std::vector<std::string>& running) = 0;
  // --watch waits for cards.
  virtual void Watching() {}
};

struct PackageFacts {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
  std::string sha256;
  uint32_t sectors = 0;  // n, as the engine will write it
};
PackageFacts FactsOf(const std::string& fileName, const FirmwarePackage& package);

struct FactoryLineSettings {
  bool watch = false;
  bool detect = false;                 // --all only: "检测" first
  std::vector<std::string> ports;      // only cards at these ports
  const FirmwarePackage* package = nullptr;
  PackageFacts facts;
  std::vector<uint8_t> flashloaderContainer;
  bool allowUnsigned = false;
  std::string station;
  std::string toolVersion;
  std::string flashloader;             // the record's description of it
  // "检测" over the host's USB tree (not limited to ports); returns how many
  // cards were sent the switch. Empty: no host walk.
  std::function<int()> switchHostCards;
  // How often --watch looks for cards that came or went. A card must be out
  // of its port for at least this long after its job to count as plugged in
  // again.
  uint32_t watchScanMs = 500;
  uint32_t detectWaitMs = 20000;       // as long as a job waits for its flashloader
  // The time of a record (UTC, ISO 8601 with milliseconds).
  std::function<std::string()> now;
};

struct FactoryOutcome {
  size_t passed = 0;
  size_t failed = 0;
  size_t skipped = 0;
  bool interrupted = false;
  // Cards switched by --detect that no job updated, by port ("" when the
  // port of a switched card is unknown).
  std::vector<std::string> switchedNotUpdated;
  // With no job at all: what was there instead.
  size_t runningCards = 0;  // known cards running their firmware
};

class FactoryLine {
 public:
  FactoryLine(std::vector<CardSource> sources, FactoryLineSettings settings,
              FactoryObserver& observer);
  ~FactoryLine();
  // Runs the line until --all's jobs have ended, or --watch is interrupted
  // and its jobs have ended. `interrupts` counts the operator's requests to
  // stop (Ctrl+C); it is only read.
  FactoryOutcome Run(const std::atomic<int>& interrupts);

 private:
  struct Job;
  struct Scanned;
  Scanned Scan();
  void Start(const FoundCard& card);
  void Reap();
  void HeedInterrupts(const std::atomic<int>& interrupts);
  std::vector<std::string> RunningPorts() const;
  void SleepMs(uint32_t ms);
  void RunJob(Job* job);
  void ReportSkipped(const std::vector<SkippedCard>& skipped);
  std::vector<std::string> RunningCardPorts(bool host);

  std::vector<CardSource> sources_;
  FactoryLineSettings settings_;
  FactoryObserver& observer_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::string> busy_;
  // Ports whose job has ended, and whether the port was seen empty since:
  // only then is a card there a new card.
  std::vector<std::pair<std::string, bool>> doneAndEmptied_;
  std::vector<std::string> skippedShown_;  // paths named already (--watch)
  std::vector<std::string> started_;       // every port a job ran at
  int interruptsSeen_ = 0;
  FactoryOutcome outcome_;
};

}  // namespace talvox
