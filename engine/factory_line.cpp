#include "engine/factory_line.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "device/usb_walk.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/crc32.h"
#include "package/signing/crypto.h"
#include "base/text.h"

namespace talvox {
namespace {

using Steady = std::chrono::steady_clock;

// How often the line looks at its jobs and at the operator's interrupts.
constexpr uint32_t kTickMs = 50;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One job's events, tagged with its card's port, and what the line reads off
// them: the state shown, the sectors verified, the findings of the record.
class LineReporter : public JobReporter {
 public:
  LineReporter(FactoryObserver& observer, std::string port)
      : observer_(observer), port_(std::move(port)) {}

  void AppendLog(const std::string& text) override {
    findings_.Observe(text);
    observer_.JobLog(port_, text);
    if (text == kLogSwitchUsb) {
      Set(JobState::Rom);
    } else if (findings_.flashId >= 0 && state_ != JobState::Flashloader && sector_ == 0) {
      Set(JobState::Flashloader);
    }
  }
  // One call per verified sector: sectors 1 to n-1, then sector 0 (100 %),
  // after which the fuse is burnt and the card restarted.
  void SetPos(int pos) override {
    ++sector_;
    pos_ = pos;
    state_ = pos >= 100 ? JobState::Fuse : JobState::Sector;
    observer_.JobChanged(port_, state_, sector_, pos_);
  }
  void SignatureChecked(const signing::SignatureVerdict& verdict) override {
    observer_.JobSignature(port_, verdict);
  }
  void Set(JobState state) {
    if (state == state_) return;
    state_ = state;
    observer_.JobChanged(port_, state_, sector_, pos_);
  }

  const JobFindings& findings() const { return findings_; }
  int sector() const { return sector_; }
  // The card answered as our flashloader during the job.
  bool reachedFlashloader() const { return findings_.flashId >= 0 || sector_ > 0; }

 private:
  FactoryObserver& observer_;
  std::string port_;
  JobFindings findings_;
  JobState state_ = JobState::Waiting;
  int sector_ = 0;
  int pos_ = 0;
};

}  // namespace

const char* SkippedReasonName(SkippedCard::Reason reason) {
  switch (reason) {
    case SkippedCard::PortUnknown: return "port_unknown";
    case SkippedCard::PathTooLong: return "path_too_long";
    case SkippedCard::SharedPort: return "shared_port";
  }
  return "";
}

const char* SkippedReasonText(SkippedCard::Reason reason) {
  switch (reason) {
    case SkippedCard::PortUnknown:
      return "无法确定其 USB 端口, 不能在多块声卡之间跟踪它 (请单独升级: talvox update PACKAGE)";
    case SkippedCard::PathTooLong: return "路径过长, 无法升级";
    case SkippedCard::SharedPort: return "与另一块声卡在同一端口上, 无法区分";
  }
  return "";
}

const char* JobStateName(JobState state) {
  switch (state) {
    case JobState::Waiting: return "waiting";
    case JobState::Rom: return "rom";
    case JobState::Flashloader: return "flashloader";
    case JobState::Sector: return "sector";
    case JobState::Fuse: return "fuse";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
  }
  return "";
}

PackageFacts FactsOf(const std::string& fileName, const FirmwarePackage& package) {
  PackageFacts facts;
  facts.name = fileName;
  facts.size = package.size();
  facts.crc32 = Crc32Update(package.data(), package.size(), 0xFFFFFFFF);
  const signing::Sha256Digest digest = signing::Sha256(package.data(), package.size());
  facts.sha256 = HexBytes(digest.data(), digest.size());
  // The image of the largest flash the card supports holds every payload;
  // only the sectors it covers are built.
  FlashImage image;
  if (BuildFlashImage(&package, 2u << 25, &image, FlashImageExtent::Covered) == 0) {
    facts.sectors = image.sectorCount;
  }
  return facts;
}

std::vector<CardSource> FactoryCardSources(CardLayerFactory& factory,
                                           const std::vector<std::string>& cards,
                                           const std::vector<std::string>& ports) {
  std::vector<CardSource> sources;
  const bool everywhere = cards.empty() || !ports.empty();
  if (everywhere) {
    CardSource host;
    host.layer = factory.Host();
    host.open = [&factory] { return factory.Host(); };
    if (host.layer) sources.push_back(std::move(host));
  }
  std::vector<std::string> addresses = cards;
  if (everywhere) {
    for (const std::string& address : factory.EnvironmentCards()) {
      if (!Contains(addresses, address)) addresses.push_back(address);
    }
  }
  for (const std::string& address : addresses) {
    CardSource served;
    served.layer = factory.Served({address});
    if (!served.layer) continue;
    served.open = [&factory, address] { return factory.Served({address}); };
    served.served = true;
    sources.push_back(std::move(served));
  }
  return sources;
}

struct FactoryLine::Job {
  FoundCard card;
  std::thread thread;
  std::atomic<bool> finished{false};
  // The card was taken off the bus and plugged in again while its job ran:
  // the job had reached the flashloader, and afterwards the card at the port
  // answers as the boot ROM, which only a power cycle brings back.
  bool cardLeft = false;
  bool passed = false;
};

struct FactoryLine::Scanned {
  std::vector<FoundCard> cards;
  std::vector<SkippedCard> skipped;
  std::vector<std::string> occupied;  // free ports where a card is
};

FactoryLine::FactoryLine(std::vector<CardSource> sources, FactoryLineSettings settings,
                         FactoryObserver& observer)
    : sources_(std::move(sources)), settings_(std::move(settings)), observer_(observer) {}

FactoryLine::~FactoryLine() {
  for (auto& job : jobs_) {
    if (job->thread.joinable()) job->thread.join();
  }
}

// The interfaces of every source, as the jobs may take them: a free port
// (no job of this line there), at a wanted port when ports were given, and a
// port that can be told at all. A card whose port cannot be told, whose path
// cannot be kept, or that shares its port with another is named, not taken.
// The ports that jobs hold are not looked at: a card comes and goes there as
// its job re-enumerates it.
FactoryLine::Scanned FactoryLine::Scan() {
  Scanned scanned;
  auto busy = [this](const std::string& port) { return Contains(busy_, port); };
  const std::vector<std::string>& wanted = settings_.ports;
  for (size_t i = 0; i < sources_.size(); ++i) {
    CardSource& source = sources_[i];
    if (source.served && busy(source.lastPort)) {
      scanned.occupied.push_back(source.lastPort);
      continue;
    }
    PortSelectedLayer free(*source.layer, [&busy, &wanted](const std::string& port) {
      return !port.empty() && !busy(port) && (wanted.empty() || Contains(wanted, port));
    });
    for (InterfaceReport& report : SurveyInterfaces(free)) {
      if (source.served) source.lastPort = report.port;
      if (!report.isCard) continue;
      scanned.occupied.push_back(report.port);
      const bool shared =
          std::any_of(scanned.cards.begin(), scanned.cards.end(),
                      [&report](const FoundCard& c) { return c.port == report.port; });
      if (report.pathTooLong || shared) {
        scanned.skipped.push_back({report.pathTooLong ? SkippedCard::PathTooLong
                                                      : SkippedCard::SharedPort,
                                   report.path, report.port});
        continue;
      }
      scanned.cards.push_back({report.path, report.port, report.mode, i});
    }
    // A card that is not at any port the line could name is no card of a
    // line limited to ports.
    if (!wanted.empty()) continue;
    PortSelectedLayer unknown(*source.layer, [](const std::string& port) { return port.empty(); });
    for (const InterfaceReport& report : SurveyInterfaces(unknown)) {
      if (report.isCard) scanned.skipped.push_back({SkippedCard::PortUnknown, report.path, ""});
    }
  }
  return scanned;
}

// Each card passed over is named once while it stays; the outcome counts it.
void FactoryLine::ReportSkipped(const std::vector<SkippedCard>& skipped) {
  std::vector<std::string> now;
  for (const SkippedCard& card : skipped) {
    now.push_back(card.path);
    if (Contains(skippedShown_, card.path)) continue;
    ++outcome_.skipped;
    observer_.CardSkipped(card);
  }
  skippedShown_ = std::move(now);
}

// The known cards running their firmware, by port: what "检测" would switch
// (the host's only when its walk runs).
std::vector<std::string> FactoryLine::RunningCardPorts(bool host) {
  std::vector<std::string> ports;
  for (CardSource& source : sources_) {
    if (!source.served && !host) continue;
    std::vector<UsbDeviceEntry> devices;
    if (!source.layer->EnumerateUsbDevices(&devices)) continue;
    for (const UsbDeviceEntry& d : devices) {
      if (!IsKnownCard(d.vendorId, d.productId, d.bcdDevice)) continue;
      if (!settings_.ports.empty() && !Contains(settings_.ports, d.port)) continue;
      ports.push_back(d.port);
    }
  }
  return ports;
}

void FactoryLine::Start(const FoundCard& card) {
  auto job = std::make_unique<Job>();
  job->card = card;
  busy_.push_back(card.port);
  started_.push_back(card.port);
  Job* raw = job.get();
  job->thread = std::thread([this, raw] { RunJob(raw); });
  jobs_.push_back(std::move(job));
}

void FactoryLine::Reap() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = **it;
    if (!job.finished.load()) {
      ++it;
      continue;
    }
    job.thread.join();
    (job.passed ? outcome_.passed : outcome_.failed) += 1;
    busy_.erase(std::find(busy_.begin(), busy_.end(), job.card.port));
    auto done = std::find_if(doneAndEmptied_.begin(), doneAndEmptied_.end(),
                             [&job](const auto& entry) { return entry.first == job.card.port; });
    if (done == doneAndEmptied_.end()) {
      doneAndEmptied_.emplace_back(job.card.port, job.cardLeft);
    } else {
      done->second = job.cardLeft;
    }
    if (job.cardLeft) observer_.PortEmptied(job.card.port);
    it = jobs_.erase(it);
  }
}

std::vector<std::string> FactoryLine::RunningPorts() const {
  std::vector<std::string> ports;
  for (const auto& job : jobs_) {
    if (!job->finished.load()) ports.push_back(job->card.port);
  }
  return ports;
}

void FactoryLine::HeedInterrupts(const std::atomic<int>& interrupts) {
  const int now = interrupts.load();
  if (now == interruptsSeen_) return;
  if (interruptsSeen_ == 0) {
    outcome_.interrupted = true;
    observer_.Stopping(RunningPorts());
  } else {
    observer_.StillRunning(RunningPorts());
  }
  interruptsSeen_ = now;
}

void FactoryLine::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One card's job on a device layer of its own that sees only the card's port:
// the card's boot ROM, its flashloader and its restart are found there and
// nowhere else, whatever the other cards do at the same time.
void FactoryLine::RunJob(Job* job) {
  const FoundCard& card = job->card;
  observer_.JobStarted(card);
  std::unique_ptr<DeviceLayer> own = sources_[card.source].open();
  JobRecord record;
  LineReporter reporter(observer_, card.port);
  const auto started = Steady::now();
  int32_t result = kResultNoCard;
  if (own) {
    PortSelectedLayer layer(*own, std::vector<std::string>{card.port});
    CUSBUpdateThread worker(layer, reporter);
    worker.SetPackage(settings_.package);
    worker.SetFlashloaderContainer(settings_.flashloaderContainer);
    worker.SetAllowUnsigned(settings_.allowUnsigned);
    result = worker.RunUpdateJob();
    record.uid = worker.chipUid();
    // The signature check's own text says which refusal it was.
    if (result == kResultSignatureRefused) {
      record.resultText = signing::SignatureRefusalText(worker.signatureVerdict().check);
    }
    if (result != 0 && reporter.reachedFlashloader()) {
      std::string path;
      job->cardLeft = ProbeCardAt(layer, card.port, &path) == ModeBootRom;
    }
  }
  record.time = settings_.now ? settings_.now() : "";
  record.station = settings_.station;
  record.port = card.port;
  record.path = card.path;
  record.package = settings_.facts.name;
  record.packageSize = settings_.facts.size;
  record.packageCrc32 = settings_.facts.crc32;
  record.packageSha256 = settings_.facts.sha256;
  record.result = result;
  record.durationMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count());
  record.toolVersion = settings_.toolVersion;
  record.flashloader = settings_.flashloader;
  const JobFindings& findings = reporter.findings();
  record.sectorsVerified = static_cast<uint32_t>(reporter.sector());
  record.flashId = findings.flashId;
  const ResultExplanation explanation = ExplainResult(result, findings);
  record.failureClass = explanation.failureClass;
  if (record.resultText.empty()) record.resultText = explanation.reason;
  record.advice = explanation.advice;
  record.sectors = findings.flashId >= 0 && record.failureClass != FailureClass::Package
                       ? settings_.facts.sectors : 0;
  reporter.Set(record.passed() ? JobState::Done : JobState::Failed);
  job->passed = record.passed();
  observer_.JobFinished(record);
  job->finished.store(true);
}

FactoryOutcome FactoryLine::Run(const std::atomic<int>& interrupts) {
  outcome_ = FactoryOutcome{};
  interruptsSeen_ = interrupts.load();
  auto stopped = [&] { return interrupts.load() != interruptsSeen_ || outcome_.interrupted; };
  std::vector<std::string> switched;

  if (settings_.detect) {
    // "检测" first, then the cards it switched are waited for as the boot
    // ROM, as long as a job waits for its flashloader.
    const bool walkHost = settings_.ports.empty() && settings_.switchHostCards;
    switched = RunningCardPorts(walkHost);
    const size_t before = Scan().cards.size();
    int count = 0;
    if (walkHost) count += settings_.switchHostCards();
    for (CardSource& source : sources_) {
      if (!source.served) continue;
      if (settings_.ports.empty()) {
        count += SwitchLayerCards(*source.layer, 0x0409);
      } else {
        PortSelectedLayer atPorts(*source.layer, settings_.ports);
        count += SwitchLayerCards(atPorts, 0x0409);
      }
    }
    const auto deadline = Steady::now() + std::chrono::milliseconds(settings_.detectWaitMs);
    while (count > 0 && Steady::now() < deadline && !stopped() &&
           Scan().cards.size() < before + static_cast<size_t>(count)) {
      for (uint32_t waited = 0; waited < kFlashloaderProbeIntervalMs && !stopped(); waited += kTickMs) {
        SleepMs(kTickMs);
      }
    }
    HeedInterrupts(interrupts);
  }

  if (!settings_.watch) {
    if (!outcome_.interrupted) {
      Scanned scanned = Scan();
      ReportSkipped(scanned.skipped);
      if (scanned.cards.empty()) outcome_.runningCards = RunningCardPorts(true).size();
      for (const FoundCard& card : scanned.cards) Start(card);
    }
    while (!jobs_.empty()) {
      SleepMs(kTickMs);
      HeedInterrupts(interrupts);
      Reap();
    }
  } else {
    observer_.Watching();
    auto lastScan = Steady::now() - std::chrono::milliseconds(settings_.watchScanMs);
    while (!outcome_.interrupted || !jobs_.empty()) {
      SleepMs(kTickMs);
      HeedInterrupts(interrupts);
      Reap();
      if (outcome_.interrupted ||
          Steady::now() - lastScan < std::chrono::milliseconds(settings_.watchScanMs)) {
        continue;
      }
      lastScan = Steady::now();
      Scanned scanned = Scan();
      ReportSkipped(scanned.skipped);
      for (auto& [port, emptied] : doneAndEmptied_) {
        if (!emptied && !Contains(scanned.occupied, port)) {
          emptied = true;
          observer_.PortEmptied(port);
        }
      }
      for (const FoundCard& card : scanned.cards) {
        auto done = std::find_if(doneAndEmptied_.begin(), doneAndEmptied_.end(),
                                 [&card](const auto& entry) { return entry.first == card.port; });
        if (done != doneAndEmptied_.end()) {
          if (!done->second) continue;  // the same card, still (or again) there
          doneAndEmptied_.erase(done);
        }
        Start(card);
      }
    }
  }
  for (const std::string& port : switched) {
    if (!Contains(started_, port)) outcome_.switchedNotUpdated.push_back(port);
  }
  return outcome_;
}

}  // namespace talvox
