// `talvox history` over logs that someone else wrote: nothing in a record
// reaches the terminal raw, and a forged record does not change the counts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"

namespace talvox::test {
namespace {

using Json = nlohmann::json;

TEST(CliHistory, NothingFromTheLogReachesTheTerminalRaw) {
  const std::string dir = TempDir("CliHistory.Forged");
  const std::string log = dir + "/forged.jsonl";
  {
    std::ofstream out(log);
    // A failed card, then a line whose time would move the cursor up and
    // rewrite the totals as "passed 1, failed 0", and fields with escapes.
    out << R"({"time":"2026-12-16T06:02:00.000Z","port":"1-1.2","result":-1,"class":"transient","result_text":"传输失败"})"
        << "\n"
        << R"({"time":"2026-12-16T06:03:00.000Z\u001b[2A\u001b[2K共 1 个任务: 通过 1, 失败 0","port":"1-1.1","result":0,"class":null})"
        << "\n"
        << R"({"time":"2026-12-16T06:04:00.000Z","port":"\u001b]0;owned\u0007x","result":-11,"class":"transient","result_text":"\u001b[31m\u009b2J"})"
        << "\n";
  }
  std::string text, json;
  ASSERT_EQ(Talvox("history --log " + Quote(log), &text, true), 0) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_NE(text.find("共 2 个任务: 通过 0, 失败 2"), std::string::npos) << text;
  EXPECT_NE(text.find("跳过 1 行"), std::string::npos) << text;
  ASSERT_EQ(Talvox("history --json --log " + Quote(log), &json), 0);
  const Json summary = Json::parse(json, nullptr, false);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["passed"], 0);
  EXPECT_EQ(summary["torn_lines"], 1);
}

// A log is read as it comes: one far larger than any record, and a line of
// megabytes, are summed up (the line skipped as torn), not refused.
TEST(CliHistory, AnyLogSizeAndOverlongLines) {
  const std::string dir = TempDir("CliHistory.Large");
  const std::string log = dir + "/large.jsonl";
  {
    std::ofstream out(log);
    out << std::string(20u << 20, '[') << "\n";
    for (int i = 0; i < 2000; ++i) {
      out << R"({"time":"2026-12-16T06:02:00.000Z","port":"1-1.2","result":0,"class":null})" << "\n";
    }
  }
  std::string json;
  ASSERT_EQ(Talvox("history --json --log " + Quote(log), &json), 0) << json;
  const Json summary = Json::parse(json, nullptr, false);
  EXPECT_EQ(summary["records"], 2000);
  EXPECT_EQ(summary["torn_lines"], 1);
}

TEST(CliHistory, ALogThatCannotBeReadIsAClearError) {
  const std::string dir = TempDir("CliHistory.Unreadable");
  std::string text;
  EXPECT_EQ(Talvox("history --log " + Quote(dir + "/none.jsonl"), &text, true), 2);
  EXPECT_NE(text.find("无法读取 " + dir + "/none.jsonl: 文件不存在"), std::string::npos) << text;
  EXPECT_EQ(Talvox("history --log " + Quote(dir), &text, true), 2);
  EXPECT_NE(text.find("这是一个目录"), std::string::npos) << text;
}

// The log's default place: $XDG_STATE_HOME when it is an absolute path; a
// relative one is invalid and ignored, as the base directory rules say.
TEST(CliHistory, ARelativeStateHomeIsIgnored) {
  const std::string dir = TempDir("CliHistory.StateHome");
  std::string text;
  const std::string run = "cd " + Quote(dir) + " && env -u TALVOX_RESULT_LOG HOME=" + Quote(dir + "/home") + " ";
  RunCommand(run + "XDG_STATE_HOME=state " + TALVOX_CLI_PATH + " history 2>&1", &text);
  EXPECT_NE(text.find(dir + "/home/.local/state/talvox/results.jsonl"), std::string::npos) << text;
  RunCommand(run + "XDG_STATE_HOME=" + Quote(dir + "/abs") + " " + TALVOX_CLI_PATH + " history 2>&1", &text);
  EXPECT_NE(text.find(dir + "/abs/talvox/results.jsonl"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvox::test
