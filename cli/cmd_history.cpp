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

#include "base/text.h"
#include "cli/commands.h"
#include "cli/factory.h"
#include "cli/messages.h"
#include "engine/result_log.h"
#include "base/file_io.h"

namespace talvox::cli {
namespace {

using nlohmann::json;

// Transient failures at one port from which it is named as worth checking.
constexpr size_t kSuspectPortFailures = 2;

// A failure class as the table says it; JSON and --result keep the names
// ("transient", "card", "package").
std::string FailureClassText(const std::string& name) {
  if (name == "transient") return "暂时 (可重试)";
  if (name == "card") return "声卡故障";
  if (name == "package") return "固件包不适用";
  return name;
}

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
    // Far enough back for any log; more is refused rather than overflowing.
    uint64_t amount = 0;
    if (!ParseNumber(number, 10000000, &amount)) return false;
    const uint64_t seconds = amount * (unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
    // Without the "Z", so that a record of the very second compares as later.
    *text = UtcTimestamp(std::chrono::system_clock::now() - std::chrono::seconds(seconds), false);
    text->pop_back();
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
};

}  // namespace

int RunHistory(const HistoryOptions& options) {
  auto usage = [&](const std::string& message) {
    if (options.json) std::cout << JsonText(ErrorJson(message, kExitUsage)) << "\n";
    else std::cerr << "错误: " << message << "\n";
    return kExitUsage;
  };
  std::string since;
  if (!SinceText(options.since, &since)) {
    return usage("--since: ISO 时间 (如 2026-12-16T06:00) 或 N 加 m、h、d (如 8h)");
  }
  if (!ValidResultFilter(options.result)) {
    return usage("--result: passed、failed、transient、card、package 或结果码");
  }
  const std::string path = ResultLogPath(options.logPath);
  // The log is read as it comes and summed up record by record: what is kept
  // is the count per port and the failures that are shown, never the file,
  // however many shifts it holds.
  std::map<std::string, PortCount> ports;
  std::vector<JobRecord> failures;
  size_t records = 0, passed = 0;
  ResultLogReader reader([&](JobRecord&& record) {
    if (!since.empty() && record.time < since) return;
    if (!options.ports.empty() &&
        std::find(options.ports.begin(), options.ports.end(), record.port) == options.ports.end()) {
      return;
    }
    if (!ResultMatches(record, options.result)) return;
    ++records;
    PortCount& count = ports[record.port];
    if (record.passed()) {
      ++count.passed;
      ++passed;
    } else {
      ++count.failed;
      ++count.classes[FailureClassName(record.failureClass)];
      failures.push_back(std::move(record));
    }
  });
  std::string error;
  if (!ReadFileInPieces(path,
                        [&reader](const uint8_t* data, size_t size) {
                          reader.Feed(reinterpret_cast<const char*>(data), size);
                          return true;
                        },
                        &error)) {
    return usage(error);
  }
  reader.Finish();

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
    json failureList = json::array();
    for (const JobRecord& record : failures) failureList.push_back(json::parse(RecordJson(record)));
    std::cout << JsonText(json{{"log", path},
                               {"records", records},
                               {"passed", passed},
                               {"failed", records - passed},
                               {"torn_lines", reader.tornLines()},
                               {"ports", portList},
                               {"failures", failureList}})
              << "\n";
  } else {
    std::cout << "结果记录: " << TerminalSafe(path) << "\n";
    std::cout << "共 " << records << " 个任务: 通过 " << passed << ", 失败 " << records - passed
              << "\n";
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
      for (const auto& [kind, number] : count.classes) std::cout << "  " << FailureClassText(kind) << " " << number;
      if (suspect(count)) std::cout << "  <- 检查此端口或线缆";
      std::cout << "\n";
    }
    // Every text from the file goes through TerminalSafe: a line written by
    // someone else must not move the cursor and rewrite the counts above.
    for (const JobRecord& record : failures) {
      std::cout << "  失败 " << TerminalSafe(record.time) << "  " << TerminalSafe(record.port) << "  UID "
                << (record.uid.empty() ? "未知" : TerminalSafe(record.uid)) << "  " << record.result << " " << FailureClassText(FailureClassName(record.failureClass)) << "  "
                << TerminalSafe(record.resultText) << "\n";
    }
  }
  if (reader.tornLines()) {
    std::cerr << "提示: 跳过 " << reader.tornLines()
              << " 行不完整的记录 (写入时被中断, 如崩溃或磁盘已满)\n";
  }
  return kExitOk;
}

}  // namespace talvox::cli
