// `talvox history`: what the result log says about a shift. Per port the
// passed and failed jobs and their failure classes, so that a hub port or a
// cable that keeps failing stands out; the totals; the failures themselves.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/factory.h"
#include "cli/messages.h"
#include "engine/result_log.h"
#include "base/file_io.h"

namespace talvox::cli {
namespace {

using nlohmann::json;

// A result log grows by a few hundred bytes per card; this is years of a line.
constexpr uint64_t kMaxResultLogBytes = 1ull << 30;
// Transient failures at one port from which it is named as worth checking.
constexpr size_t kSuspectPortFailures = 2;

struct HistoryOptions {
  std::string logPath;
  std::string since;               // ISO time (a prefix is enough) or N followed by m, h or d
  std::vector<std::string> ports;
  std::string result;              // passed, failed, transient, card, package or a result code
  bool json = false;
};

// --since as the ISO text to compare with: "8h" is eight hours before now.
bool SinceText(const std::string& since, std::string* text) {
  if (since.empty()) {
    text->clear();
    return true;
  }
  const char unit = since.back();
  const std::string number = since.substr(0, since.size() - 1);
  if ((unit == 'm' || unit == 'h' || unit == 'd') && !number.empty() &&
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const long long amount = std::atoll(number.c_str());
    const long long seconds = amount * (unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
    const std::time_t at = std::time(nullptr) - static_cast<std::time_t>(seconds);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &at);
#else
    gmtime_r(&at, &utc);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    *text = buffer;
    return true;
  }
  // An ISO 8601 time in UTC, as the records carry it, or the front of one.
  if (since.size() < 4 || !std::isdigit(static_cast<unsigned char>(since[0]))) return false;
  *text = since;
  return true;
}

bool ResultMatches(const JobRecord& record, const std::string& wanted) {
  if (wanted.empty()) return true;
  if (wanted == "passed") return record.passed();
  if (wanted == "failed") return !record.passed();
  FailureClass kind;
  if (ParseFailureClass(wanted, &kind) && kind != FailureClass::None) {
    return !record.passed() && record.failureClass == kind;
  }
  return std::to_string(record.result) == wanted;
}

bool ValidResultFilter(const std::string& wanted) {
  if (wanted.empty() || wanted == "passed" || wanted == "failed") return true;
  FailureClass kind;
  if (ParseFailureClass(wanted, &kind) && kind != FailureClass::None) return true;
  char* end = nullptr;
  std::strtol(wanted.c_str(), &end, 10);
  return end != wanted.c_str() && *end == '\0';
}

struct PortCount {
  size_t passed = 0;
  size_t failed = 0;
  std::map<std::string, size_t> classes;
  std::string lastFailure;  // time and text of the last failure
};

int RunHistory(const HistoryOptions& options) {
  auto usage = [&](const std::string& message) {
    if (options.json) std::cout << JsonText(json{{"error", message}}) << "\n";
    else std::cerr << "错误: " << message << "\n";
    return 2;
  };
  std::string since;
  if (!SinceText(options.since, &since)) {
    return usage("--since: ISO 时间 (如 2026-12-16T06:00) 或 N 加 m、h、d (如 8h)");
  }
  if (!ValidResultFilter(options.result)) {
    return usage("--result: passed、failed、transient、card、package 或结果码");
  }
  const std::string path = ResultLogPath(options.logPath);
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadFileBounded(path, kMaxResultLogBytes, &bytes, &error)) return usage(error);
  const ResultLogContents contents = ParseResultLog(std::string(bytes.begin(), bytes.end()));

  std::vector<JobRecord> chosen;
  for (const JobRecord& record : contents.records) {
    if (!since.empty() && record.time < since) continue;
    if (!options.ports.empty() &&
        std::find(options.ports.begin(), options.ports.end(), record.port) == options.ports.end()) {
      continue;
    }
    if (!ResultMatches(record, options.result)) continue;
    chosen.push_back(record);
  }
  std::map<std::string, PortCount> ports;
  size_t passed = 0;
  for (const JobRecord& record : chosen) {
    PortCount& count = ports[record.port];
    if (record.passed()) {
      ++count.passed;
      ++passed;
    } else {
      ++count.failed;
      ++count.classes[FailureClassName(record.failureClass)];
      count.lastFailure = record.time + " " + record.resultText;
    }
  }
  auto suspect = [](const PortCount& count) {
    auto transient = count.classes.find("transient");
    return transient != count.classes.end() && transient->second >= kSuspectPortFailures;
  };

  if (options.json) {
    json portList = json::array();
    for (const auto& [port, count] : ports) {
      portList.push_back({{"port", port}, {"passed", count.passed}, {"failed", count.failed},
                          {"classes", count.classes}, {"check_port", suspect(count)}});
    }
    json failures = json::array();
    for (const JobRecord& record : chosen) {
      if (!record.passed()) failures.push_back(json::parse(RecordJson(record)));
    }
    std::cout << JsonText(json{{"log", path},
                               {"records", chosen.size()},
                               {"passed", passed},
                               {"failed", chosen.size() - passed},
                               {"torn_lines", contents.tornLines},
                               {"ports", portList},
                               {"failures", failures}})
              << "\n";
  } else {
    std::cout << "结果记录: " << TerminalSafe(path) << "\n";
    std::cout << "共 " << chosen.size() << " 个任务: 通过 " << passed << ", 失败 "
              << chosen.size() - passed << "\n";
    // Ports with the most failures first: the one to look at is on top.
    std::vector<std::pair<std::string, PortCount>> order(ports.begin(), ports.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.second.failed > b.second.failed;
    });
    size_t width = 4;
    for (const auto& entry : order) width = std::max(width, TerminalSafe(entry.first).size());
    for (const auto& [port, count] : order) {
      char line[512];
      std::snprintf(line, sizeof line, "  %-*s  通过 %4zu  失败 %4zu", static_cast<int>(width),
                    TerminalSafe(port).c_str(), count.passed, count.failed);
      std::cout << line;
      for (const auto& [kind, number] : count.classes) std::cout << "  " << kind << " " << number;
      if (suspect(count)) std::cout << "  <- 检查此端口或线缆";
      std::cout << "\n";
    }
    for (const JobRecord& record : chosen) {
      if (record.passed()) continue;
      std::cout << "  失败 " << record.time << "  " << TerminalSafe(record.port) << "  UID "
                << (record.uid.empty() ? "未知" : TerminalSafe(record.uid)) << "  " << record.result
                << " " << FailureClassName(record.failureClass) << "  "
                << TerminalSafe(record.resultText) << "\n";
    }
  }
  if (contents.tornLines) {
    std::cerr << "提示: 跳过 " << contents.tornLines
              << " 行不完整的记录 (写入时被中断, 如崩溃或磁盘已满)\n";
  }
  return 0;
}

}  // namespace

void AddHistoryCommand(CLI::App& app, int* exitCode) {
  static HistoryOptions options;
  CLI::App* history = app.add_subcommand(
      "history", "汇总 update --all/--watch 的结果记录: 每个端口的通过和失败 (按失败类别), "
                 "以及每次失败");
  history->add_option("--log", options.logPath,
                      "结果记录文件 (默认: 环境变量 TALVOX_RESULT_LOG, 或用户状态目录中的 "
                      "talvox/results.jsonl)");
  history->add_option("--since", options.since,
                      "只看此时间 (UTC, 如 2026-12-16T06:00) 之后的记录, 或最近 N 分钟/小时/天 (如 8h)");
  history->add_option("--port", options.ports, "只看这个端口 (可重复)");
  history->add_option("--result", options.result,
                      "只看 passed、failed、transient、card、package 或某个结果码");
  history->add_flag("--json", options.json, "输出一个 JSON 对象");
  history->callback([exitCode] { *exitCode = RunHistory(options); });
}

}  // namespace talvox::cli
