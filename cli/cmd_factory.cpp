// The factory line: `talvox update PACKAGE --all | --watch` runs one update
// job per card, all at once, each on its own engine object and its own device
// layer that sees only the card's port, so that boot ROM, flashloader and
// restart re-enumerations never mix two cards up. Every job ends in a record
// (engine/result_log.h) in the result log and the platform's log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/factory.h"
#include "cli/messages.h"
#include "device/platform.h"
#include "device/probe.h"
#include "device/served/pipe_card.h"
#include "device/served/socket_card.h"
#include "device/usb_walk.h"
#include "engine/flash_image.h"
#include "engine/result_log.h"
#include "engine/update_thread.h"
#include "records/record_sink.h"
#include "package/crc32.h"
#include "base/append_line.h"
#include "package/package.h"
#include "package/signing/crypto.h"
#include "package/signing/signature.h"
#include "base/utf8_path.h"

namespace talvox::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kResultLogEnvironment = "TALVOX_RESULT_LOG";
// How often --watch looks for cards that came or went. A card must be out of
// its port for at least this long after its job to count as plugged in again.
constexpr int kWatchScanMs = 500;
constexpr int kTableRedrawMs = 200;

// ---- Ctrl+C -----------------------------------------------------------------
// The first asks to stop: no new job starts, the running ones end as they
// would (a job is never abandoned: a card left half written is worse than a
// late stop). Each further one says what is still running.

std::atomic<int> gInterrupts{0};

#if defined(_WIN32)
BOOL WINAPI OnConsoleInterrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  gInterrupts.fetch_add(1);
  return TRUE;
}
#else
extern "C" void OnInterrupt(int) { gInterrupts.fetch_add(1); }
#endif

void CatchInterrupts() {
  gInterrupts.store(0);
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

// ---- Where cards are found ----------------------------------------------------

// The host's interfaces, or one served card. Each served card is a source of
// its own, so that looking for new cards never connects to one that a job
// holds (the card would keep the look-up waiting while it serves the job).
struct Source {
  std::unique_ptr<DeviceLayer> layer;
  std::string address;   // a served card's; empty for the host
  std::string lastPort;  // the port that card named last
};

std::unique_ptr<DeviceLayer> OneServedCard(const std::string& address) {
  if (auto layer = CreateSocketCardLayer({address})) return layer;
  return CreatePipeCardLayer({address});
}

// As a single job looks at cards (OpenJobDevices): the --card cards when
// named, else the host's and TALVOX_VIRTUAL_CARDS; with --port also the
// host's and the environment's, at those ports only (see Scan).
std::vector<Source> CardSources(const DeviceOptions& options) {
  std::vector<Source> sources;
  const bool named = !options.cards.empty();
  if (!named || !options.ports.empty()) sources.push_back({CreatePlatformDeviceLayer(), "", ""});
  std::vector<std::string> addresses = options.cards;
  if (!named || !options.ports.empty()) {
    for (const std::string& path : VirtualCardPaths({}, std::getenv(kVirtualCardsEnvironment))) {
      if (std::find(addresses.begin(), addresses.end(), path) == addresses.end()) {
        addresses.push_back(path);
      }
    }
  }
  for (const std::string& address : addresses) {
    if (auto layer = OneServedCard(address)) sources.push_back({std::move(layer), address, ""});
  }
  return sources;
}

// A layer's interfaces less those at busy ports, and only at the wanted ones
// when there are any; an interface whose port is unknown cannot be followed
// through its re-enumerations beside other cards and is left out.
class ScanLayer : public DeviceLayer {
 public:
  ScanLayer(DeviceLayer& inner, const std::set<std::string>& busy,
            const std::vector<std::string>& wanted)
      : inner_(inner), busy_(busy), wanted_(wanted) {}
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    std::vector<std::string> found;
    if (!inner_.EnumerateHidInterfaces(&found)) return false;
    for (std::string& path : found) {
      if (Wanted(inner_.PortOf(path))) paths->push_back(std::move(path));
    }
    return true;
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    return Wanted(inner_.PortOf(path)) ? inner_.OpenHidInterface(path) : nullptr;
  }
  std::string PortOf(const std::string& path) override { return inner_.PortOf(path); }

 private:
  bool Wanted(const std::string& port) const {
    if (port.empty() || busy_.count(port)) return false;
    return wanted_.empty() || std::find(wanted_.begin(), wanted_.end(), port) != wanted_.end();
  }
  DeviceLayer& inner_;
  const std::set<std::string>& busy_;
  const std::vector<std::string>& wanted_;
};

struct FoundCard {
  std::string path;
  std::string port;
  DeviceMode mode = ModeNone;
  size_t source = 0;
};

std::vector<FoundCard> Scan(std::vector<Source>& sources, const std::set<std::string>& busy,
                            const std::vector<std::string>& wanted) {
  std::vector<FoundCard> cards;
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& source = sources[i];
    if (!source.address.empty() && busy.count(source.lastPort)) continue;
    ScanLayer layer(*source.layer, busy, wanted);
    for (const InterfaceReport& report : SurveyInterfaces(layer)) {
      if (!source.address.empty()) source.lastPort = report.port;
      if (!report.isCard || report.pathTooLong) continue;
      if (std::any_of(cards.begin(), cards.end(),
                      [&report](const FoundCard& c) { return c.port == report.port; })) {
        continue;  // one job per port
      }
      cards.push_back({report.path, report.port, report.mode, i});
    }
  }
  return cards;
}

// ---- The package every job writes -----------------------------------------------

struct PackageFacts {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
  std::string sha256;
  uint32_t sectors = 0;  // n, as the engine will write it
};

PackageFacts FactsOf(const std::string& path, const FirmwarePackage& package) {
  PackageFacts facts;
  facts.name = Utf8FromPath(PathFromUtf8(path).filename());
  facts.size = package.size();
  facts.crc32 = Crc32Update(package.data(), package.size(), 0xFFFFFFFF);
  const signing::Sha256Digest digest = signing::Sha256(package.data(), package.size());
  facts.sha256 = signing::HexOf(digest.data(), digest.size());
  // The image of the largest flash the card supports holds every payload;
  // only the sectors it covers are built.
  FlashImage image;
  if (BuildFlashImage(&package, 2u << 25, &image, FlashImageExtent::Covered) == 0) {
    facts.sectors = image.sectorCount;
  }
  return facts;
}

std::string FlashloaderDescription() {
  const std::vector<uint8_t>& container = EmbeddedFlashloaderContainer();
  if (container.empty()) return "none";
  char crc[12];
  std::snprintf(crc, sizeof crc, "%08X", Crc32Update(container.data(), container.size(), 0xFFFFFFFF));
#ifdef TALVOX_FLASHLOADER_ORIGIN
  return std::string(TALVOX_FLASHLOADER_ORIGIN) + " crc32 " + crc;
#else
  return std::string("crc32 ") + crc;
#endif
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string HostName() {
#if defined(_WIN32)
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return "";
  std::string text;
  for (DWORD i = 0; i < length; ++i) text += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  return text;
#else
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
#endif
}

}  // namespace

std::string ResultLogPath(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* path = std::getenv(kResultLogEnvironment); path && *path) return path;
#if defined(_WIN32)
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) return "talvox-results.jsonl";
  return std::string(base) + "\\talvox\\results.jsonl";
#else
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return std::string(state) + "/talvox/results.jsonl";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "talvox-results.jsonl";
  return std::string(home) + "/.local/state/talvox/results.jsonl";
#endif
}

namespace {

// ---- What the line sees: the table or the events, and the records -------------------

// The columns `text` takes on a terminal: CJK characters take two.
size_t Columns(const std::string& text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    columns += length >= 3 ? 2 : 1;
    i += length;
  }
  return columns;
}

// `text` padded with blanks to `width` columns.
std::string Padded(const std::string& text, size_t width) {
  const size_t columns = Columns(text);
  return text + std::string(columns < width ? width - columns : 0, ' ');
}

class Board {
 public:
  Board(bool asJson, bool table, uint32_t sectors, std::string logPath,
        std::unique_ptr<RecordSink> sink)
      : json_(asJson), table_(table), sectors_(sectors), logPath_(std::move(logPath)),
        sink_(std::move(sink)), start_(Clock::now()) {}

  void Started(const FoundCard& card) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[card.port];
    row = Row{};
    row.running = true;
    row.start = Clock::now();
    row.state = "waiting";
    if (json_) {
      Emit({{"event", "card"}, {"port", card.port}, {"path", card.path},
            {"mode", card.mode == ModeFlashloader ? "flashloader" : "rom"}});
      Emit({{"event", "state"}, {"port", card.port}, {"state", row.state}});
    }
    Redraw(true);
  }

  void Log(const std::string& port, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[port];
    row.findings.Observe(text);
    if (json_) Emit({{"event", "log"}, {"port", port}, {"text", text}});
    if (text == kLogSwitchUsb) SetState(port, row, "rom");
    else if (row.findings.flashId >= 0 && row.state != "flashloader" && row.sector == 0) {
      SetState(port, row, "flashloader");
    }
  }

  void Progress(const std::string& port, int pos) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[port];
    // One call per verified sector: sectors 1 to n-1, then sector 0 (100 %),
    // after which the fuse is burnt and the card restarted.
    ++row.sector;
    row.pos = pos;
    if (json_) {
      Emit({{"event", "progress"}, {"port", port}, {"pos", pos}, {"sector", row.sector},
            {"sectors", sectors_}});
    }
    SetState(port, row, pos >= 100 ? "fuse" : "sector");
  }

  void Finished(JobRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[record.port];
    row.running = false;
    row.end = Clock::now();
    record.sectorsVerified = static_cast<uint32_t>(row.sector);
    record.flashId = row.findings.flashId;
    record.failureClass = ClassifyResult(record.result, row.findings);
    const ResultExplanation explanation = ExplainResult(record.result, row.findings);
    if (record.resultText.empty()) record.resultText = explanation.reason;
    record.advice = explanation.advice;
    record.sectors = row.findings.flashId >= 0 && record.failureClass != FailureClass::Package
                         ? sectors_ : 0;
    row.text = record.resultText;
    (record.passed() ? passed_ : failed_) += 1;
    if (!record.passed()) anyFailed_ = true;
    SetState(record.port, row, record.passed() ? "done" : "failed");
    Keep(record);
    if (json_) {
      json event = json::parse(RecordJson(record));
      event["event"] = "result";
      Emit(event);
    }
    Redraw(true);
  }

  void Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    Redraw(false);
  }

  // A line for the person at the line (stderr), kept clear of the table.
  void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (table_) Erase();
    std::cerr << text << "\n" << std::flush;
    if (table_) Redraw(true);
  }

  std::vector<std::string> RunningPorts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ports;
    for (const auto& [port, row] : rows_) {
      if (row.running) ports.push_back(port);
    }
    return ports;
  }

  // The last word: the table's summary stays on the screen, or the last JSON
  // object with "result" (0 when every job passed).
  int Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int result = anyFailed_ || passed_ == 0 ? 1 : 0;
    if (json_) {
      json last{{"result", result}, {"passed", passed_}, {"failed", failed_},
                {"elapsed_ms", ElapsedMs()}, {"log", logPath_}};
      if (logErrors_) last["log_errors"] = logErrors_;
      Emit(last);
    } else {
      if (table_) Redraw(true);
      else std::cout << SummaryLine() << "\n";
      std::cout << (result == 0 ? "固件升级成功!" : "固件升级失败!") << " 记录: "
                << TerminalSafe(logPath_) << "\n" << std::flush;
    }
    return result;
  }

 private:
  struct Row {
    bool running = false;
    std::string state;
    int sector = 0;
    int pos = 0;
    Clock::time_point start, end;
    std::string text;
    JobFindings findings;
  };

  static void Emit(const json& object) { std::cout << JsonText(object) << "\n" << std::flush; }

  void SetState(const std::string& port, Row& row, const std::string& state) {
    const bool changed = row.state != state;
    row.state = state;
    if (json_ && changed) Emit({{"event", "state"}, {"port", port}, {"state", state}});
    Redraw(changed);
  }

  // The record goes to the file first: it is the one the line relies on.
  // Neither a full disk nor a missing journal stops the line; each is said
  // once.
  void Keep(const JobRecord& record) {
    std::string error;
    if (!AppendLineDurably(logPath_, RecordJson(record), &error)) {
      ++logErrors_;
      if (logErrors_ == 1) SayLocked("错误: " + error);
    }
    if (sink_ && !sink_->Write(record, &error) && !sinkProblemSaid_) {
      sinkProblemSaid_ = true;
      SayLocked("提示: 系统日志不可用, 记录只在结果记录文件中: " + error);
    }
  }

  void SayLocked(const std::string& text) {
    if (table_) Erase();
    std::cerr << text << "\n" << std::flush;
  }

  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }

  std::string SummaryLine() const {
    size_t running = 0;
    for (const auto& entry : rows_) running += entry.second.running ? 1 : 0;
    const double hours = ElapsedMs() / 3600000.0;
    char text[160];
    std::snprintf(text, sizeof text, "通过 %zu  失败 %zu  进行中 %zu  每小时 %.0f 块", passed_,
                  failed_, running, hours > 0 ? passed_ / hours : 0.0);
    return text;
  }

  static const char* StateText(const std::string& state) {
    if (state == "waiting") return "等待";
    if (state == "rom") return "BootROM";
    if (state == "flashloader") return "Flashloader";
    if (state == "sector") return "扇区";
    if (state == "fuse") return "熔丝";
    if (state == "done") return "完成";
    if (state == "failed") return "失败";
    return "";
  }

  void Erase() {
    for (size_t i = 0; i < drawnLines_; ++i) std::cout << "\033[1A\r\033[K";
    drawnLines_ = 0;
  }

  // On a terminal: one row per port and the summary, drawn over the last
  // drawing; redrawn on every change of state and otherwise at most every
  // kTableRedrawMs, for the elapsed times.
  void Redraw(bool now) {
    if (!table_) return;
    const auto at = Clock::now();
    if (!now && at - lastDraw_ < std::chrono::milliseconds(kTableRedrawMs)) return;
    lastDraw_ = at;
    size_t width = 4;
    for (const auto& entry : rows_) width = std::max(width, Columns(TerminalSafe(entry.first)));
    Erase();
    for (const auto& [port, row] : rows_) {
      std::string state = StateText(row.state);
      if (row.state == "sector") {
        state += " " + std::to_string(row.sector) + "/" + std::to_string(sectors_);
      }
      constexpr int kBar = 20;
      const int filled = std::clamp(row.pos, 0, 100) * kBar / 100;
      const double seconds =
          std::chrono::duration<double>((row.running ? at : row.end) - row.start).count();
      char line[512];
      std::snprintf(line, sizeof line, " [%s%s] %3d%%  %6.1f s", std::string(filled, '#').c_str(),
                    std::string(kBar - filled, ' ').c_str(), row.pos, seconds);
      std::cout << Padded(TerminalSafe(port), width) << "  " << Padded(state, 14) << line;
      if (row.state == "failed") std::cout << "  " << row.text;
      std::cout << "\n";
      ++drawnLines_;
    }
    std::cout << SummaryLine() << "\n" << std::flush;
    ++drawnLines_;
  }

  const bool json_;
  const bool table_;
  const uint32_t sectors_;
  const std::string logPath_;
  std::unique_ptr<RecordSink> sink_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::map<std::string, Row> rows_;
  size_t passed_ = 0;
  size_t failed_ = 0;
  bool anyFailed_ = false;
  size_t logErrors_ = 0;
  bool sinkProblemSaid_ = false;
  size_t drawnLines_ = 0;
  Clock::time_point lastDraw_{};
};

// One job's events, tagged with its card's port.
class PortReporter : public JobReporter {
 public:
  PortReporter(Board& board, std::string port) : board_(board), port_(std::move(port)) {}
  void AppendLog(const std::string& text) override { board_.Log(port_, text); }
  void SetPos(int pos) override { board_.Progress(port_, pos); }
  // Each job says what it found about the package's signature, in its row's
  // log as the single update does, so that an override or a refusal is on
  // record per card.
  void SignatureChecked(const signing::SignatureVerdict& verdict) override {
    for (const std::string& line : signing::SignatureLogLines(verdict)) board_.Log(port_, line);
  }

 private:
  Board& board_;
  std::string port_;
};

// ---- Jobs ---------------------------------------------------------------------------

struct Line {
  const FirmwarePackage* package;
  PackageFacts facts;
  std::string station;
  std::string flashloader;
  bool allowUnsigned = false;
  Board* board;
};

struct Job {
  FoundCard card;
  std::thread thread;
  std::atomic<bool> finished{false};
};

// One card's job on a device layer of its own that sees only the card's port:
// the card's boot ROM, its flashloader and its restart are found there and
// nowhere else, whatever the other cards do at the same time.
void RunJob(const Line& line, const Source& source, Job* job) {
  const FoundCard& card = job->card;
  line.board->Started(card);
  std::unique_ptr<DeviceLayer> own =
      source.address.empty() ? CreatePlatformDeviceLayer() : OneServedCard(source.address);
  PortSelectedLayer layer(*own, {card.port});
  PortReporter reporter(*line.board, card.port);
  CUSBUpdateThread worker(layer, reporter);
  worker.SetPackage(line.package);
  worker.SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  worker.SetAllowUnsigned(line.allowUnsigned);
  const auto started = Clock::now();
  const int32_t result = worker.RunUpdateJob();

  JobRecord record;
  record.time = UtcNow();
  record.station = line.station;
  record.port = card.port;
  record.path = card.path;
  record.uid = worker.chipUid();
  record.package = line.facts.name;
  record.packageSize = line.facts.size;
  record.packageCrc32 = line.facts.crc32;
  record.packageSha256 = line.facts.sha256;
  record.result = result;
  // The signature check's own text says which refusal it was.
  if (result == kResultSignatureRefused) {
    record.resultText = signing::SignatureRefusalText(worker.signatureVerdict().check);
  }
  record.durationMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  record.toolVersion = kToolVersion;
  record.flashloader = line.flashloader;
  line.board->Finished(std::move(record));
  job->finished.store(true);
}

std::string PortList(const std::vector<std::string>& ports) {
  std::string text;
  for (const std::string& port : ports) text += (text.empty() ? "" : ", ") + TerminalSafe(port);
  return text;
}

}  // namespace

void AddFactoryOptions(CLI::App* update, FactoryOptions* options) {
  update->add_flag("--all", options->all,
                   "同时升级所有在场的声卡 (每块一个任务, 按 USB 端口跟踪); --port 限定端口");
  update->add_flag("--watch", options->watch,
                   "等待声卡插入, 每块到达即升级; 同一块声卡须拔出再插入才会再次升级; "
                   "Ctrl+C 等进行中的任务完成后停止, 再按一次显示仍在进行的端口");
  update->add_flag("--detect", options->detect,
                   "与 --all 同用: 先\"检测\", 让运行固件的声卡切换到 BootROM 模式再一起升级");
  update->add_option("--log", options->logPath,
                     "--all/--watch 的结果记录文件 (每个任务一行 JSON; 默认: 环境变量 "
                     "TALVOX_RESULT_LOG, 或用户状态目录中的 talvox/results.jsonl)");
  update->add_option("--station", options->station, "记录中的工位名 (默认: 主机名)");
}

bool FactoryRequested(const FactoryOptions& options) {
  return options.all || options.watch || options.detect || !options.logPath.empty() ||
         !options.station.empty();
}

void RunFactory(const std::string& packagePath, const DeviceOptions& devices,
                const FactoryOptions& options, bool allowUnsigned, bool asJson, int* exitCode) {
  auto usage = [&](const std::string& message, int code) {
    if (asJson) std::cout << JsonText(json{{"error", message}, {"result", nullptr}}) << "\n";
    else std::cerr << "错误: " << message << "\n";
    *exitCode = code;
  };
  if (!options.all && !options.watch) {
    return usage("--detect、--log 和 --station 需要 --all 或 --watch", 2);
  }
  if (devices.sim) return usage("--sim 只有一块声卡, 不能与 --all 或 --watch 同用", 2);
  if (options.detect && options.watch) {
    // A card this session has updated runs its firmware again; the walk
    // would switch it back and it would be written once more.
    return usage("--detect 只能与 --all 同用 (--watch 下已升级的声卡会被再次切换)", 2);
  }
  LoadOutcome loaded = LoadPackageFile(packagePath);
  if (!loaded.package) {
    return usage(PackageLoadError(loaded, packagePath, asJson), PackageLoadExitCode(loaded.messageId));
  }
  const std::string logPath = ResultLogPath(options.logPath);
  if (options.logPath.empty() && std::getenv(kResultLogEnvironment) == nullptr) {
    std::error_code ignored;
    std::filesystem::create_directories(PathFromUtf8(logPath).parent_path(), ignored);
  }

  std::vector<Source> sources = CardSources(devices);
  const PackageFacts facts = FactsOf(packagePath, *loaded.package);
  // Without a terminal the events are JSON lines, as with --json: a table
  // drawn over itself is no use in a file or a pipe.
  Board lineBoard(!StdoutIsTerminal() || asJson, !asJson && StdoutIsTerminal(), facts.sectors,
                  logPath, CreatePlatformRecordSink());
  Line line{loaded.package.get(), facts, options.station.empty() ? HostName() : options.station,
            FlashloaderDescription(), allowUnsigned, &lineBoard};
  CatchInterrupts();

  std::vector<std::unique_ptr<Job>> jobs;
  std::set<std::string> busy;
  auto start = [&](const FoundCard& card) {
    auto job = std::make_unique<Job>();
    job->card = card;
    busy.insert(card.port);
    Job* raw = job.get();
    const Source& source = sources[card.source];
    job->thread = std::thread([&line, &source, raw] { RunJob(line, source, raw); });
    jobs.push_back(std::move(job));
  };
  // Ports whose job has ended, and whether the port was seen empty since:
  // only then is a card there a new card.
  std::map<std::string, bool> doneAndEmptied;
  auto reap = [&] {
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (!(*it)->finished.load()) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      busy.erase((*it)->card.port);
      doneAndEmptied[(*it)->card.port] = false;
      it = jobs.erase(it);
    }
  };
  int interruptsSeen = 0;
  auto heedInterrupts = [&] {
    const int now = gInterrupts.load();
    if (now == interruptsSeen) return;
    if (interruptsSeen == 0 && !jobs.empty()) {
      lineBoard.Say("正在等待进行中的任务完成 (任务不会中途放弃); 再按 Ctrl+C 显示仍在进行的端口");
    } else if (interruptsSeen > 0) {
      lineBoard.Say("仍在进行: " + PortList(lineBoard.RunningPorts()));
    }
    interruptsSeen = now;
  };

  if (options.detect) {
    // "检测" first, then the cards it switched are waited for as the boot
    // ROM, as long as a job waits for its flashloader.
    const size_t before = Scan(sources, busy, devices.ports).size();
    int switched = 0;
    if (devices.ports.empty()) {
      if (std::unique_ptr<UsbHostBus> bus = CreatePlatformUsbBus()) switched += DetectAndSwitchCards(*bus);
    }
    for (Source& source : sources) {
      if (source.address.empty()) continue;
      if (devices.ports.empty()) {
        switched += SwitchLayerCards(*source.layer, 0x0409);
      } else {
        PortSelectedLayer atPorts(*source.layer, devices.ports);
        switched += SwitchLayerCards(atPorts, 0x0409);
      }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFlashloaderWaitMs);
    while (switched > 0 && Clock::now() < deadline && gInterrupts.load() == 0 &&
           Scan(sources, busy, devices.ports).size() < before + switched) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kFlashloaderProbeIntervalMs));
    }
  }

  if (!options.watch) {
    const std::vector<FoundCard> cards = Scan(sources, busy, devices.ports);
    if (cards.empty()) {
      if (asJson) {
        std::cout << JsonText(json{{"result", kResultNoCard}, {"message", "固件升级失败!"},
                                   {"passed", 0}, {"failed", 0}})
                  << "\n";
      } else {
        std::cout << "固件升级失败! 没有找到设备 (结果 -10)\n";
        std::cerr << "提示: 运行中的声卡不是升级设备, 需先切换到BootROM模式 (--detect)\n";
      }
      *exitCode = 1;
      return;
    }
    for (const FoundCard& card : cards) start(card);
    while (!jobs.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      heedInterrupts();
      reap();
      lineBoard.Tick();
    }
  } else {
    lineBoard.Say("等待声卡插入 ... (Ctrl+C 停止)");
    auto lastScan = Clock::now() - std::chrono::milliseconds(kWatchScanMs);
    while (gInterrupts.load() == 0 || !jobs.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      heedInterrupts();
      reap();
      lineBoard.Tick();
      if (gInterrupts.load() != 0 || Clock::now() - lastScan < std::chrono::milliseconds(kWatchScanMs)) {
        continue;
      }
      lastScan = Clock::now();
      const std::vector<FoundCard> cards = Scan(sources, busy, devices.ports);
      for (auto& [port, emptied] : doneAndEmptied) {
        if (std::none_of(cards.begin(), cards.end(),
                         [&port = port](const FoundCard& c) { return c.port == port; })) {
          emptied = true;
        }
      }
      for (const FoundCard& card : cards) {
        auto done = doneAndEmptied.find(card.port);
        if (done != doneAndEmptied.end()) {
          if (!done->second) continue;  // the same card, still (or again) there
          doneAndEmptied.erase(done);
        }
        start(card);
      }
    }
  }
  *exitCode = lineBoard.Finish();
}

}  // namespace talvox::cli
