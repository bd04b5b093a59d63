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
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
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
#include "records/record_sink.h"
#include "package/crc32.h"
#include "base/append_line.h"
#include "package/package.h"
#include "base/utf8_path.h"

namespace talvox::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kResultLogEnvironment = "TALVOX_RESULT_LOG";
constexpr int kTableRedrawMs = 200;

std::string FlashloaderDescription() {
  const std::string check = FlashloaderCheckText();
  if (check.empty()) return "none";
#ifdef TALVOX_FLASHLOADER_ORIGIN
  return std::string(TALVOX_FLASHLOADER_ORIGIN) + " " + check;
#else
  return check;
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
  return DefaultResultLogPath();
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

// Ports in the order a person counts them: "3-1-2" before "3-1-10".
struct NaturalLess {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
      if (da && db) {
        size_t ei = i, ej = j;
        while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
        while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
        // Leading zeros aside, the longer run of digits is the larger number.
        size_t zi = i, zj = j;
        while (zi + 1 < ei && a[zi] == '0') ++zi;
        while (zj + 1 < ej && b[zj] == '0') ++zj;
        if (ei - zi != ej - zj) return ei - zi < ej - zj;
        const int order = a.compare(zi, ei - zi, b, zj, ej - zj);
        if (order != 0) return order < 0;
        i = ei;
        j = ej;
      } else {
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
      }
    }
    if (i == a.size() && j == b.size()) return a < b;  // "01" and "1": both kept
    return a.size() - i < b.size() - j;
  }
};

// `text` cut to at most `width` columns, never inside a character.
std::string CutToColumns(const std::string& text, size_t width) {
  size_t columns = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const size_t wide = length >= 3 ? 2 : 1;
    if (columns + wide > width) break;
    columns += wide;
    i += length;
  }
  return text.substr(0, i);
}

// A port shown in at most `width` columns: its end is what tells ports apart
// ("1-2.3", ".../line-12").
std::string PortColumn(const std::string& port, size_t width) {
  const std::string safe = TerminalSafe(port);
  if (Columns(safe) <= width) return Padded(safe, width);
  size_t start = 0;
  while (start < safe.size() && Columns(safe.substr(start)) > width - 2) {
    ++start;
    while (start < safe.size() && (static_cast<unsigned char>(safe[start]) & 0xC0) == 0x80) ++start;
  }
  return Padded(".." + safe.substr(start), width);
}

// Whether the table may colour its rows: a terminal that can, and a user who
// did not ask for none (NO_COLOR, https://no-color.org).
bool ColourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour && *noColour) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string(term) == "dumb");
}

// The local time of day, for a person at the line (records keep UTC).
std::string LocalClock() {
  const std::string now = LocalTimeNow();  // 2026-12-31T19:20:31.123
  return now.size() >= 19 ? now.substr(11, 8) : now;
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
        sink_(std::move(sink)), queue_(queue), start_(Clock::now()),
        colour_(table && ColourWanted()) {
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
    row.running = true;
    row.empty = false;
    row.state = JobState::Waiting;
    row.sector = 0;
    row.pos = 0;
    row.text.clear();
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
    row.endClock = LocalClock();
    (record.passed() ? row.passed : row.failed) += 1;
    if (record.passed()) passTimes_.push_back(row.end);
    // The record goes to the file first: it is the one the line relies on.
    // The result event follows once it is written, and says whether it was.
    queue_.Record(RecordJson(record), [this, record](bool written) {
      if (!written && !recordProblemSaid_.exchange(true)) {
        Tell("错误: " + queue_.firstRecordError());
      }
      // Neither a full disk nor a missing journal stops the line; each is
      // said once.
      std::string error;
      if (sink_ && !sink_->Write(record, &error) && !sinkProblemSaid_.exchange(true)) {
        Tell("提示: 系统日志不可用, 记录只在结果记录文件中: " + error);
      }
      if (!json_) return std::string();
      json event = json::parse(RecordJson(record));
      event["event"] = "result";
      event["recorded"] = written;
      return JsonText(event) + "\n";
    });
    Redraw();
  }

  // The card left its port after its job: the row no longer stands for a
  // card there.
  void PortEmptied(const std::string& port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto row = rows_.find(port);
    if (row == rows_.end() || row->second.running) return;
    row->second.empty = true;
    Redraw();
  }

  void CardSkipped(const SkippedCard& card) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
      Emit({{"event", "skipped"}, {"path", card.path},
            {"port", card.port.empty() ? json(nullptr) : json(card.port)},
            {"reason", SkippedReasonName(card.reason)}, {"text", SkippedReasonText(card.reason)}});
    }
    Tell("错误: 跳过声卡 " + TerminalSafe(card.path) + ": " + SkippedReasonText(card.reason));
  }

  void Stopping(const std::vector<std::string>& running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running.empty()) {
      Tell("已中断: 不再开始新的任务");
    } else {
      Tell("正在等待进行中的任务完成 (任务不会中途放弃); 再按 Ctrl+C 显示仍在进行的端口: " +
                PortList(running));
    }
  }

  void StillRunning(const std::vector<std::string>& running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Tell("仍在进行: " + (running.empty() ? std::string("无") : PortList(running)));
  }

  void Watching() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Tell("等待声卡插入 ... (Ctrl+C 停止)");
  }

  // A line for the person at the line (stderr), kept clear of the table.
  void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Tell(text);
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
    const int result = allWell ? kExitOk : kExitFailed;
    if (!outcome.switchedNotUpdated.empty()) {
      Tell("错误: 已切换到BootROM模式但没有升级的声卡: " + PortList(outcome.switchedNotUpdated));
    }
    if (recordErrors > 0) {
      Tell("错误: " + std::to_string(recordErrors) + " 条记录没有写入结果记录文件 " +
                TerminalSafe(logPath_) + ": " + queue_.firstRecordError());
    }
    const size_t dropped = queue_.droppedWrites();
    if (dropped > 0) {
      Tell("提示: 标准输出没有及时读取, 丢弃了 " + std::to_string(dropped) +
                " 条输出 (任务和记录不受影响)");
    }
    if (noJob) {
      if (table_) queue_.Frame([this] { return Erase(); });  // the empty table
      return kExitFailed;
    }
    if (json_) {
      json last{{"result", result}, {"passed", outcome.passed}, {"failed", outcome.failed},
                {"skipped", outcome.skipped}, {"elapsed_ms", ElapsedMs()}, {"log", logPath_}};
      if (recordErrors) last["log_errors"] = recordErrors;
      if (dropped) last["output_dropped"] = dropped;
      if (outcome.interrupted) last["interrupted"] = true;
      if (!outcome.switchedNotUpdated.empty()) last["not_updated"] = outcome.switchedNotUpdated;
      Emit(last);
    } else {
      if (table_) PrintPortSummary(outcome.skipped);
      else queue_.Print(SummaryLine(outcome.skipped) + "\n");
      queue_.Print(Folded(std::string(result == 0 ? "固件升级成功!" : "固件升级失败!") + " 记录: " +
                          TerminalSafe(logPath_)));
    }
    return result;
  }

 private:
  struct Row {
    bool running = false;
    bool empty = false;  // the card left after its job
    JobState state = JobState::Waiting;
    int sector = 0;
    int pos = 0;
    Clock::time_point start, end;
    std::string text;
    size_t passed = 0;
    size_t failed = 0;
    std::string endClock;  // local time of the last result
  };

  void Emit(const json& object) { queue_.Print(JsonText(object) + "\n"); }

  // A line for the person at the line, on stderr: above the table, which is
  // erased first and drawn again below it, folded to the terminal's width so
  // that the terminal never wraps it. Needs no lock: it only queues.
  void Tell(const std::string& text) {
    if (!table_) {
      queue_.Say(text + "\n");
      return;
    }
    queue_.Frame([this] { return Erase(); });
    queue_.Say(Folded(text));
    Redraw();
  }

  // `text` and its line end, broken into lines that fit the terminal.
  static std::string Folded(const std::string& text) {
    int columns = 80, lines = 24;
    if (!TerminalSize(&columns, &lines)) columns = 80;
    const size_t width = columns > 1 ? static_cast<size_t>(columns) - 1 : 1;
    std::string folded;
    for (std::string rest = text; !rest.empty();) {
      std::string piece = CutToColumns(rest, width);
      if (piece.empty()) piece = rest.substr(0, 1);
      folded += piece + "\n";
      rest.erase(0, piece.size());
    }
    return folded;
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

  // Cards passed per hour, over the last kRateWindow: shown once the line has
  // run for kRateMinimum, so that two cards in the first seconds are not
  // "13825 per hour". Called with mutex_ held.
  std::string Rate() {
    constexpr auto kRateWindow = std::chrono::minutes(15);
    constexpr auto kRateMinimum = std::chrono::minutes(1);
    const auto now = Clock::now();
    while (!passTimes_.empty() && now - passTimes_.front() > kRateWindow) passTimes_.pop_front();
    if (now - start_ < kRateMinimum) return "每小时 --";
    const double hours =
        std::chrono::duration<double>(std::min<Clock::duration>(now - start_, kRateWindow)).count() /
        3600;
    char text[64];
    std::snprintf(text, sizeof text, "每小时 %.0f 块", passTimes_.size() / hours);
    return text;
  }

  // Called with mutex_ held.
  std::string SummaryLine(size_t skipped, size_t folded = 0) {
    size_t running = 0, passed = 0, failed = 0;
    for (const auto& entry : rows_) {
      running += entry.second.running ? 1 : 0;
      passed += entry.second.passed;
      failed += entry.second.failed;
    }
    std::string line = LocalClock() + "  通过 " + std::to_string(passed) + "  失败 " +
                       std::to_string(failed) + "  进行中 " + std::to_string(running) + "  " + Rate();
    if (skipped > 0) line += "  跳过 " + std::to_string(skipped);
    if (folded > 0) line += "  (另有 " + std::to_string(folded) + " 个端口未列出)";
    return line;
  }

  // On the writer thread: back to where the last drawing began, and clear
  // from there down. A drawing is never taller than the screen, so this never
  // leaves a line of it behind, in the window or in the scrollback.
  std::string Erase() {
    std::string text = drawnLines_ > 0 ? "\033[" + std::to_string(drawnLines_) + "A" : "";
    drawnLines_ = 0;
    return text + "\r\033[J";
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

  const char* Colour(const Row& row) const {
    if (!colour_ || row.empty) return "";
    if (row.running) return "\033[33m";  // yellow
    return row.state == JobState::Done ? "\033[32m" : row.state == JobState::Failed ? "\033[31m" : "";
  }

  std::string RowText(const std::string& port, const Row& row, size_t portWidth,
                      Clock::time_point at) const {
    std::string state = row.empty ? "空" : StateText(row.state);
    if (!row.empty && row.state == JobState::Sector) {
      state += " " + std::to_string(row.sector) + "/" + std::to_string(sectors_);
    }
    constexpr int kBar = 20;
    const int filled = std::clamp(row.pos, 0, 100) * kBar / 100;
    const double seconds =
        std::chrono::duration<double>((row.running ? at : row.end) - row.start).count();
    char line[128];
    std::snprintf(line, sizeof line, " [%s%s] %3d%%  %6.1f s", std::string(filled, '#').c_str(),
                  std::string(kBar - filled, ' ').c_str(), row.pos, seconds);
    std::string text = PortColumn(port, portWidth) + "  " + Padded(state, 12) + line;
    if (!row.empty && row.state == JobState::Failed) text += "  " + TerminalSafe(row.text);
    return text;
  }

  // Every line cut to the terminal's width (never wrapped) and no taller
  // than its height less one: when ports outnumber the rows, failed and
  // running ports come first and the passed ones are folded into the
  // summary.
  std::string Draw() {
    int columns = 80, lines = 24;
    if (!TerminalSize(&columns, &lines)) columns = 80, lines = 24;
    // The last column is left free: some terminals wrap as soon as it is
    // written.
    const size_t width = columns > 1 ? static_cast<size_t>(columns) - 1 : 1;
    const size_t room = lines > 2 ? static_cast<size_t>(lines) - 2 : 0;
    const auto at = Clock::now();

    std::vector<const std::pair<const std::string, Row>*> shown;
    for (const auto& entry : rows_) shown.push_back(&entry);
    if (shown.size() > room) {
      auto rank = [](const Row& row) {
        if (row.empty) return 3;
        if (!row.running && row.state == JobState::Failed) return 0;
        if (row.running) return 1;
        return 2;  // passed
      };
      std::stable_sort(shown.begin(), shown.end(),
                       [&rank](const auto* a, const auto* b) { return rank(a->second) < rank(b->second); });
      shown.resize(room);
    }
    const size_t folded = rows_.size() - shown.size();
    size_t portWidth = 4;
    for (const auto* entry : shown) portWidth = std::max(portWidth, Columns(TerminalSafe(entry->first)));
    portWidth = std::min<size_t>(portWidth, 24);

    std::string text = Erase();
    if (colour_) text += "\033[0m";
    // The natural order among those shown.
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) {
      return NaturalLess()(a->first, b->first);
    });
    for (const auto* entry : shown) {
      const char* colour = Colour(entry->second);
      text += colour + CutToColumns(RowText(entry->first, entry->second, portWidth, at), width) +
              (*colour ? "\033[0m" : "") + "\n";
      ++drawnLines_;
    }
    text += CutToColumns(SummaryLine(0, folded), width) + "\n";
    ++drawnLines_;
    return text;
  }

  // The end of a run on a terminal: the live table gives way to one line per
  // port (natural order) with its jobs and last result, and the summary.
  void PrintPortSummary(size_t skipped) {
    queue_.Frame([this, skipped] {
      std::lock_guard<std::mutex> lock(mutex_);
      int columns = 80, lines = 24;
      if (!TerminalSize(&columns, &lines)) columns = 80, lines = 24;
      const size_t width = columns > 1 ? static_cast<size_t>(columns) - 1 : 1;
      size_t portWidth = 4;
      for (const auto& entry : rows_) portWidth = std::max(portWidth, Columns(TerminalSafe(entry.first)));
      portWidth = std::min<size_t>(portWidth, 24);
      std::string text = Erase();
      for (const auto& [port, row] : rows_) {
        // The time before the result: a long reason is what gets cut.
        std::string line = PortColumn(port, portWidth) + "  通过 " + std::to_string(row.passed) +
                           "  失败 " + std::to_string(row.failed) + "  最后" +
                           (row.endClock.empty() ? "" : " " + row.endClock) + " " +
                           (row.passed + row.failed == 0 ? std::string("-")
                            : row.state == JobState::Done ? "完成"
                                                          : "失败 " + TerminalSafe(row.text));
        const char* colour = Colour(row);
        text += colour + CutToColumns(line, width) + (*colour ? "\033[0m" : "") + "\n";
      }
      text += CutToColumns(SummaryLine(skipped), width) + "\n";
      return text;
    });
  }

  const bool json_;
  const bool table_;
  const uint32_t sectors_;
  const std::string logPath_;
  std::unique_ptr<RecordSink> sink_;
  OutputQueue& queue_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::map<std::string, Row, NaturalLess> rows_;
  std::deque<Clock::time_point> passTimes_;
  const bool colour_;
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

bool FactoryRequested(const FactoryOptions& options) {
  return options.all || options.watch || options.detect || !options.logPath.empty() ||
         !options.station.empty();
}

void RunFactory(const std::string& packagePath, const DeviceOptions& devices,
                const FactoryOptions& options, bool allowUnsigned, bool asJson, int* exitCode) {
  auto usage = [&](const std::string& message, int code) {
    if (asJson) std::cout << JsonText(JobErrorJson(message, code)) << "\n";
    else std::cerr << "错误: " << message << "\n";
    *exitCode = code;
  };
  if (!options.all && !options.watch) {
    return usage("--detect、--log 和 --station 需要 --all 或 --watch", kExitUsage);
  }
  if (devices.sim) return usage("--sim 只有一块声卡, 不能与 --all 或 --watch 同用", kExitUsage);
  if (options.detect && options.watch) {
    // A card this session has updated runs its firmware again; the walk
    // would switch it back and it would be written once more.
    return usage("--detect 只能与 --all 同用 (--watch 下已升级的声卡会被再次切换)", kExitUsage);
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
