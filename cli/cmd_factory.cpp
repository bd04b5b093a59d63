// The factory line's front end: `talvox update PACKAGE --all | --watch`. The
// line itself (which cards, which jobs, when a port holds a new card, what an
// interrupt does) is engine/factory_line.h; this file shows it: a table
// redrawn in place on a terminal, or one JSON object per event, written by
// one writer thread (engine/output_queue.h) that also appends every job's
// record to the result log, and the record in the platform's log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/devices.h"
#include "cli/factory.h"
#include "cli/messages.h"
#include "cli/platform.h"
#include "device/platform.h"
#include "device/usb_walk.h"
#include "engine/factory_line.h"
#include "engine/output_queue.h"
#include "engine/result_log.h"
#include "engine/update_thread.h"
#include "package/crc32.h"
#include "package/files/append_line.h"
#include "package/package.h"
#include "package/utf8_path.h"

namespace talvox::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kResultLogEnvironment = "TALVOX_RESULT_LOG";
constexpr int kTableRedrawMs = 200;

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

std::string PortList(const std::vector<std::string>& ports) {
  std::string text;
  for (const std::string& port : ports) {
    text += (text.empty() ? "" : ", ") + (port.empty() ? std::string("端口未知") : TerminalSafe(port));
  }
  return text;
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

const char* StateText(JobState state) {
  switch (state) {
    case JobState::Waiting: return "等待";
    case JobState::Rom: return "BootROM";
    case JobState::Flashloader: return "Flashloader";
    case JobState::Sector: return "扇区";
    case JobState::Fuse: return "熔丝";
    case JobState::Done: return "完成";
    case JobState::Failed: return "失败";
  }
  return "";
}

// Shows the line through the writer: every call returns at once, whatever
// stdout, stderr or the log do meanwhile.
class Board : public FactoryObserver {
 public:
  Board(bool asJson, bool table, uint32_t sectors, std::string logPath,
        std::unique_ptr<RecordSink> sink, OutputQueue& queue)
      : json_(asJson), table_(table), sectors_(sectors), logPath_(std::move(logPath)),
        sink_(std::move(sink)), queue_(queue), start_(Clock::now()) {
    // The elapsed times move on a terminal while no job says anything.
    if (table_) ticker_ = std::thread([this] { Tick(); });
  }
  // Whatever is still queued may draw from this board.
  ~Board() override {
    StopTicking();
    queue_.Drain();
  }

  void JobStarted(const FoundCard& card) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[card.port];
    row = Row{};
    row.running = true;
    row.start = Clock::now();
    if (json_) {
      Emit({{"event", "card"}, {"port", card.port}, {"path", card.path},
            {"mode", card.mode == ModeFlashloader ? "flashloader" : "rom"}});
      Emit({{"event", "state"}, {"port", card.port}, {"state", JobStateName(row.state)}});
    }
    Redraw();
  }

  void JobLog(const std::string& port, const std::string& text) override {
    if (json_) Emit({{"event", "log"}, {"port", port}, {"text", text}});
  }

  void JobChanged(const std::string& port, JobState state, int sector, int pos) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[port];
    if (json_ && sector != row.sector) {
      Emit({{"event", "progress"}, {"port", port}, {"pos", pos}, {"sector", sector},
            {"sectors", sectors_}});
    }
    if (json_ && state != row.state) {
      Emit({{"event", "state"}, {"port", port}, {"state", JobStateName(state)}});
    }
    row.state = state;
    row.sector = sector;
    row.pos = pos;
    Redraw();
  }

  void JobFinished(const JobRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[record.port];
    row.running = false;
    row.end = Clock::now();
    row.text = record.resultText;
    // The record goes to the file first: it is the one the line relies on.
    // The result event follows once it is written, and says whether it was.
    queue_.Record(RecordJson(record), [this, record](bool written) {
      if (!written && !recordProblemSaid_.exchange(true)) {
        queue_.Say("错误: " + queue_.firstRecordError() + "\n");
      }
      // Neither a full disk nor a missing journal stops the line; each is
      // said once.
      std::string error;
      if (sink_ && !sink_->Write(record, &error) && !sinkProblemSaid_.exchange(true)) {
        queue_.Say("提示: 系统日志不可用, 记录只在结果记录文件中: " + error + "\n");
      }
      if (!json_) return std::string();
      json event = json::parse(RecordJson(record));
      event["event"] = "result";
      event["recorded"] = written;
      return JsonText(event) + "\n";
    });
    Redraw();
  }

  void CardSkipped(const SkippedCard& card) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
      Emit({{"event", "skipped"}, {"path", card.path},
            {"port", card.port.empty() ? json(nullptr) : json(card.port)},
            {"reason", SkippedReasonName(card.reason)}, {"text", SkippedReasonText(card.reason)}});
    }
    SayLocked("错误: 跳过声卡 " + TerminalSafe(card.path) + ": " + SkippedReasonText(card.reason));
  }

  void Stopping(const std::vector<std::string>& running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running.empty()) {
      SayLocked("已中断: 不再开始新的任务");
    } else {
      SayLocked("正在等待进行中的任务完成 (任务不会中途放弃); 再按 Ctrl+C 显示仍在进行的端口: " +
                PortList(running));
    }
  }

  void StillRunning(const std::vector<std::string>& running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SayLocked("仍在进行: " + (running.empty() ? std::string("无") : PortList(running)));
  }

  void Watching() override {
    std::lock_guard<std::mutex> lock(mutex_);
    SayLocked("等待声卡插入 ... (Ctrl+C 停止)");
  }

  // A line for the person at the line (stderr), kept clear of the table.
  void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    SayLocked(text);
  }

  // The last word: the table's summary stays on the screen, or the last JSON
  // object with "result" (0 when every card present passed and was recorded).
  // With `noJob` the caller says what was there instead.
  int Finish(const FactoryOutcome& outcome, bool noJob = false) {
    StopTicking();
    queue_.Drain();
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t recordErrors = queue_.recordErrors();
    const bool allWell = outcome.failed == 0 && outcome.skipped == 0 && outcome.passed > 0 &&
                         recordErrors == 0 && outcome.switchedNotUpdated.empty();
    const int result = allWell ? 0 : 1;
    if (!outcome.switchedNotUpdated.empty()) {
      SayLocked("错误: 已切换到BootROM模式但没有升级的声卡: " + PortList(outcome.switchedNotUpdated));
    }
    if (recordErrors > 0) {
      SayLocked("错误: " + std::to_string(recordErrors) + " 条记录没有写入结果记录文件 " +
                TerminalSafe(logPath_) + ": " + queue_.firstRecordError());
    }
    const size_t dropped = queue_.droppedWrites();
    if (dropped > 0) {
      SayLocked("提示: 标准输出没有及时读取, 丢弃了 " + std::to_string(dropped) +
                " 条输出 (任务和记录不受影响)");
    }
    if (noJob) return 1;
    if (json_) {
      json last{{"result", result}, {"passed", outcome.passed}, {"failed", outcome.failed},
                {"skipped", outcome.skipped}, {"elapsed_ms", ElapsedMs()}, {"log", logPath_}};
      if (recordErrors) last["log_errors"] = recordErrors;
      if (dropped) last["output_dropped"] = dropped;
      if (outcome.interrupted) last["interrupted"] = true;
      if (!outcome.switchedNotUpdated.empty()) last["not_updated"] = outcome.switchedNotUpdated;
      Emit(last);
    } else {
      if (table_) Redraw();
      else queue_.Print(SummaryLine(outcome.skipped) + "\n");
      queue_.Print(std::string(result == 0 ? "固件升级成功!" : "固件升级失败!") + " 记录: " +
                   TerminalSafe(logPath_) + "\n");
    }
    return result;
  }

 private:
  struct Row {
    bool running = false;
    JobState state = JobState::Waiting;
    int sector = 0;
    int pos = 0;
    Clock::time_point start, end;
    std::string text;
  };

  void Emit(const json& object) { queue_.Print(JsonText(object) + "\n"); }

  void SayLocked(const std::string& text) {
    if (table_) queue_.Frame([this] { return Erase(); });
    queue_.Say(text + "\n");
    Redraw();
  }

  void Tick() {
    std::unique_lock<std::mutex> lock(tickMutex_);
    while (!tickStop_) {
      tickWake_.wait_for(lock, std::chrono::milliseconds(kTableRedrawMs));
      if (tickStop_) break;
      std::lock_guard<std::mutex> board(mutex_);
      Redraw();
    }
  }

  void StopTicking() {
    {
      std::lock_guard<std::mutex> lock(tickMutex_);
      tickStop_ = true;
    }
    tickWake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }

  // Called with mutex_ held.
  std::string SummaryLine(size_t skipped) const {
    size_t running = 0, passed = 0, failed = 0;
    for (const auto& entry : rows_) {
      running += entry.second.running ? 1 : 0;
      passed += !entry.second.running && entry.second.state == JobState::Done ? 1 : 0;
      failed += !entry.second.running && entry.second.state == JobState::Failed ? 1 : 0;
    }
    const double hours = ElapsedMs() / 3600000.0;
    char text[200];
    std::snprintf(text, sizeof text, "通过 %zu  失败 %zu  进行中 %zu  每小时 %.0f 块", passed,
                  failed, running, hours > 0 ? passed / hours : 0.0);
    std::string line = text;
    if (skipped > 0) line += "  跳过 " + std::to_string(skipped);
    return line;
  }

  // On the writer thread: moves back over what the last drawing left.
  std::string Erase() {
    std::string text;
    for (size_t i = 0; i < drawnLines_; ++i) text += "\033[1A\r\033[K";
    drawnLines_ = 0;
    return text;
  }

  // On a terminal: one row per port and the summary, drawn over the last
  // drawing by the writer when its turn comes.
  void Redraw() {
    if (!table_) return;
    queue_.Frame([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return Draw();
    });
  }

  std::string Draw() {
    const auto at = Clock::now();
    size_t width = 4;
    for (const auto& entry : rows_) width = std::max(width, Columns(TerminalSafe(entry.first)));
    std::string text = Erase();
    for (const auto& [port, row] : rows_) {
      std::string state = StateText(row.state);
      if (row.state == JobState::Sector) {
        state += " " + std::to_string(row.sector) + "/" + std::to_string(sectors_);
      }
      constexpr int kBar = 20;
      const int filled = std::clamp(row.pos, 0, 100) * kBar / 100;
      const double seconds =
          std::chrono::duration<double>((row.running ? at : row.end) - row.start).count();
      char line[512];
      std::snprintf(line, sizeof line, " [%s%s] %3d%%  %6.1f s", std::string(filled, '#').c_str(),
                    std::string(kBar - filled, ' ').c_str(), row.pos, seconds);
      text += Padded(TerminalSafe(port), width) + "  " + Padded(state, 14) + line;
      if (row.state == JobState::Failed) text += "  " + row.text;
      text += "\n";
      ++drawnLines_;
    }
    text += SummaryLine(0) + "\n";
    ++drawnLines_;
    return text;
  }

  const bool json_;
  const bool table_;
  const uint32_t sectors_;
  const std::string logPath_;
  std::unique_ptr<RecordSink> sink_;
  OutputQueue& queue_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::map<std::string, Row> rows_;
  std::atomic<bool> recordProblemSaid_{false};
  std::atomic<bool> sinkProblemSaid_{false};
  size_t drawnLines_ = 0;  // the writer's: lines the last drawing left
  std::mutex tickMutex_;
  std::condition_variable tickWake_;
  bool tickStop_ = false;
  std::thread ticker_;
};

bool WriteAll(std::ostream& stream, const std::string& text) {
  stream << text << std::flush;
  const bool ok = stream.good();
  stream.clear();
  return ok;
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
  // The log is opened before any card is touched: a line that cannot keep
  // its records does not start.
  AppendOnlyFile log;
  std::string error;
  if (!log.Open(logPath, &error)) return usage(error, 2);

  FactoryLineSettings settings;
  settings.watch = options.watch;
  settings.detect = options.detect;
  settings.ports = devices.ports;
  settings.package = loaded.package.get();
  settings.facts = FactsOf(Utf8FromPath(PathFromUtf8(packagePath).filename()), *loaded.package);
  settings.flashloaderContainer = EmbeddedFlashloaderContainer();
  settings.allowUnsigned = allowUnsigned;
  settings.station = options.station.empty() ? HostName() : options.station;
  settings.toolVersion = kToolVersion;
  settings.flashloader = FlashloaderDescription();
  settings.switchHostCards = [] {
    std::unique_ptr<UsbHostBus> bus = CreatePlatformUsbBus();
    return bus ? DetectAndSwitchCards(*bus) : 0;
  };
  settings.detectWaitMs = kFlashloaderWaitMs;
  settings.now = UtcNow;

  // Without a terminal the events are JSON lines, as with --json: a table
  // drawn over itself is no use in a file or a pipe.
  const bool terminal = StdoutIsTerminal();
  OutputQueue queue([](const std::string& text) { return WriteAll(std::cout, text); },
                    [](const std::string& text) { return WriteAll(std::cerr, text); }, &log);
  Board board(!terminal || asJson, !asJson && terminal, settings.facts.sectors, logPath,
              CreatePlatformRecordSink(), queue);
  CatchInterrupts();
  FactoryLine line(FactoryCardSources(CommandLineCardLayers(), devices.cards, devices.ports),
                   std::move(settings), board);
  const FactoryOutcome outcome = line.Run(Interrupts());
  InterruptibleWorkDone();

  if (!options.watch && outcome.passed + outcome.failed == 0 && !outcome.interrupted) {
    board.Finish(outcome, true);
    queue.Drain();
    // No job: say what is there instead of a card to update.
    const bool skipped = outcome.skipped > 0;
    if (asJson) {
      std::cout << JsonText(json{{"result", kResultNoCard}, {"message", "固件升级失败!"},
                                 {"passed", 0}, {"failed", 0}, {"skipped", outcome.skipped}})
                << "\n";
    } else {
      std::cout << (skipped ? "固件升级失败! 没有可以升级的声卡 (结果 -10)\n"
                            : "固件升级失败! 没有找到设备 (结果 -10)\n");
    }
    std::unique_ptr<DeviceLayer> host = CreatePlatformDeviceLayer();
    if (skipped) {
      std::cerr << "提示: 找到的声卡都无法由工厂线升级 (原因见上)\n";
    } else if (outcome.runningCards > 0) {
      std::cerr << "提示: " << outcome.runningCards
                << " 块声卡正在运行固件, 不是升级设备; 需先切换到BootROM模式 (--detect)\n";
    } else if (host && !InaccessibleCardInterfaces(*host).empty()) {
      PrintCardAccessProblems(*host);
    } else {
      std::cerr << "提示: 没有连接 TALVOX 声卡\n";
    }
    *exitCode = 1;
    return;
  }
  *exitCode = board.Finish(outcome);
}

}  // namespace talvox::cli
