// The factory line as a line runs it: `talvox update --all` and `--watch`
// against several cards served by another process, each with its own
// faults; the result log those runs leave behind; `talvox history` over it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/served_card.h"
#include "support/test_support.h"

namespace talvox {
namespace {

using test::JsonLines;
using test::Quote;
using test::Talvox;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<Json> EventsOf(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> chosen;
  for (const Json& e : events) {
    if (e.value("event", "") == kind) chosen.push_back(e);
  }
  return chosen;
}

// Every result event, by port.
std::map<std::string, std::vector<Json>> ResultsByPort(const std::vector<Json>& events) {
  std::map<std::string, std::vector<Json>> results;
  for (const Json& e : EventsOf(events, "result")) results[e["port"]].push_back(e);
  return results;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string FileText(const std::string& path) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

Json Inspect(const std::string& state) {
  std::string text;
  EXPECT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " card inspect --state " + Quote(state) +
                                 " --json",
                             &text),
            0);
  return Json::parse(text, nullptr, false);
}

// The command line in the background, as a line runs --watch; its pid.
int StartInBackground(const std::string& args, const std::string& out) {
  std::string pid;
  test::RunCommand(std::string(TALVOX_CLI_PATH) + " " + args + " >" + Quote(out) +
                       " 2>/dev/null & echo $!",
                   &pid);
  return std::atoi(pid.c_str());
}

bool Running(int pid) { return ::kill(pid, 0) == 0; }

// Waits until `done` holds for the events written so far (at most 60 s).
template <typename Done>
std::vector<Json> WaitForEvents(const std::string& out, Done done) {
  for (int i = 0; i < 600; ++i) {
    std::vector<std::string> lines = FileLines(out);
    std::vector<Json> events;
    for (const std::string& line : lines) {
      Json e = Json::parse(line, nullptr, false);
      if (e.is_object()) events.push_back(e);
    }
    if (done(events)) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

class CliFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build cannot update a card in boot-ROM mode";
    // Short: a socket's path has room for about 100 bytes.
    dir_ = test::TempDir(std::string("Fac.") +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                             .substr(0, 12));
    log_ = dir_ + "/results.jsonl";
  }
  std::string Update(const std::string& cards, const std::string& mode) {
    return "update " + Quote(TALVOX_SAMPLE_EKF) + " " + mode + cards + " --log " + Quote(log_) +
           " --station line-1 --json";
  }
  std::string dir_;
  std::string log_;
};

TEST_F(CliFactory, OneCardThatNeverVerifiesFailsAloneAndItsRecordSaysWhy) {
  test::ServedCard cards(dir_, "--mode rom --fault 2=bad-sector@0x3000", "card", 3);
  ASSERT_TRUE(cards.ready());
  std::string out;
  EXPECT_EQ(Talvox(Update(cards.options(), "--all"), &out), 1) << out;
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) {
    if (e.contains("event")) {
      EXPECT_TRUE(e["port"].is_string()) << e.dump();
    }
  }
  EXPECT_EQ(events.back()["result"], 1);
  EXPECT_EQ(events.back()["passed"], 2);
  EXPECT_EQ(events.back()["failed"], 1);

  auto results = ResultsByPort(events);
  ASSERT_EQ(results.size(), 3u) << out;
  for (int k : {1, 3}) {
    const Json& r = results[cards.socket(k)].at(0);
    EXPECT_EQ(r["result"], 0) << r.dump();
    EXPECT_EQ(r["class"], nullptr);
    EXPECT_EQ(r["sectors_verified"], r["sectors"]);
  }
  const Json& bad = results[cards.socket(2)].at(0);
  EXPECT_EQ(bad["result"], -1);
  EXPECT_EQ(bad["class"], "card");
  EXPECT_EQ(bad["result_text"], "Flash读写校验失败");
  EXPECT_EQ(bad["advice"], "声卡可能已损坏, 请送修");
  EXPECT_LT(bad["sectors_verified"].get<int>(), bad["sectors"].get<int>());

  // The log holds the same three records, each a whole line, each with the
  // chip ID of its own card.
  std::vector<std::string> lines = FileLines(log_);
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> uids;
  for (const std::string& line : lines) {
    Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    ASSERT_TRUE(record["uid"].is_string()) << line;
    uids.insert(record["uid"].get<std::string>());
    EXPECT_EQ(record["station"], "line-1");
    EXPECT_EQ(record["package"], "sample.ekf");
    EXPECT_EQ(record["package_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["flash_id"], "16EF");
  }
  EXPECT_EQ(uids.size(), 3u);
  cards.Stop();
  EXPECT_EQ(Inspect(cards.state(1))["bootable"], true);
  EXPECT_EQ(Inspect(cards.state(2))["bootable"], false);
  EXPECT_EQ(Inspect(cards.state(3))["bootable"], true);
}

TEST_F(CliFactory, TwoCardsInTheBootRomAtOnceEachGetTheirOwnFlashloaderAndImage) {
  // Two flash sizes, so that each card's image (its configuration block
  // names the capacity) is its own; both wait a second on the way from the
  // boot ROM to the flashloader, so their boot-ROM stages overlap.
  test::ServedCard big(dir_, "--mode rom --flash-id 0x16EF --reenumerate-ms 1000", "big");
  test::ServedCard small(dir_, "--mode rom --flash-id 0x14EF --reenumerate-ms 1000", "small");
  ASSERT_TRUE(big.ready() && small.ready());
  std::string out;
  ASSERT_EQ(Talvox(Update(big.option() + small.option(), "--all"), &out), 0) << out;
  std::vector<Json> events = JsonLines(out);
  // Both were in their boot-ROM stage before either answered as flashloader.
  size_t lastRom = 0, firstFlashloader = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string state = events[i].value("state", "");
    if (state == "rom") lastRom = i;
    if (state == "flashloader") firstFlashloader = std::min(firstFlashloader, i);
  }
  EXPECT_LT(lastRom, firstFlashloader) << out;
  auto results = ResultsByPort(events);
  EXPECT_EQ(results[big.socket()].at(0)["flash_id"], "16EF");
  EXPECT_EQ(results[small.socket()].at(0)["flash_id"], "14EF");
  big.Stop();
  small.Stop();
  std::string exported;
  for (const test::ServedCard* card : {&big, &small}) {
    const Json state = Inspect(card->state());
    EXPECT_EQ(state["bootable"], true) << state.dump();
    EXPECT_EQ(state["power_on_mode"], "running");
  }
  // The configuration blocks differ: each card got the image for its flash.
  ASSERT_EQ(Talvox("card inspect --state " + Quote(big.state()) + " --export-flash " +
                   Quote(dir_ + "/big.bin"), &exported), 0);
  ASSERT_EQ(Talvox("card inspect --flash-id 0x14EF --state " + Quote(small.state()) +
                   " --export-flash " + Quote(dir_ + "/small.bin"), &exported), 0);
  std::vector<uint8_t> bigFlash = test::ReadFileBytes(dir_ + "/big.bin");
  std::vector<uint8_t> smallFlash = test::ReadFileBytes(dir_ + "/small.bin");
  ASSERT_EQ(bigFlash.size(), 8u << 20);
  ASSERT_EQ(smallFlash.size(), 2u << 20);
  EXPECT_FALSE(std::equal(smallFlash.begin(), smallFlash.begin() + 512, bigFlash.begin()));
  EXPECT_TRUE(std::equal(smallFlash.begin() + 0x1000, smallFlash.begin() + 0x20000,
                         bigFlash.begin() + 0x1000));
}

TEST_F(CliFactory, WatchUpdatesACardPulledOutMidSectorAgainOnceItIsBack) {
  // Card 2 leaves the bus in the middle of its sectors and is plugged in
  // again 1.5 s later; card 1 is updated once and left alone after.
  test::ServedCard cards(dir_, "--mode rom --fault 2=unplug@1000 --replug-ms 2=1500", "card", 2);
  ASSERT_TRUE(cards.ready());
  const std::string out = dir_ + "/watch.json";
  const int pid = StartInBackground(Update(cards.options(), "--watch"), out);
  ASSERT_GT(pid, 0);
  std::vector<Json> events = WaitForEvents(out, [](const std::vector<Json>& e) {
    return EventsOf(e, "result").size() >= 3;
  });
  ASSERT_FALSE(events.empty()) << "no third job";
  // Long enough for more scans: nothing else may start.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(pid, SIGINT);
  for (int i = 0; i < 300 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(Running(pid)) << "still running after Ctrl+C";

  events = JsonLines(FileText(out));
  auto results = ResultsByPort(events);
  ASSERT_EQ(results[cards.socket(1)].size(), 1u) << FileText(out);
  EXPECT_EQ(results[cards.socket(1)][0]["result"], 0);
  ASSERT_EQ(results[cards.socket(2)].size(), 2u) << FileText(out);
  EXPECT_EQ(results[cards.socket(2)][0]["result"], -1);
  EXPECT_EQ(results[cards.socket(2)][0]["class"], "transient");
  EXPECT_EQ(results[cards.socket(2)][1]["result"], 0);
  EXPECT_TRUE(events.back().contains("result")) << "no last word after Ctrl+C";
  EXPECT_EQ(events.back()["passed"], 2);
  EXPECT_EQ(FileLines(log_).size(), 3u);
}

TEST_F(CliFactory, AProcessKilledMidRunLeavesOnlyWholeRecords) {
  // A torn line from an older crash stays a line of its own.
  {
    std::ofstream(log_) << R"({"time":"2026-01-01T00:00:00.000Z","port":"x","res)";
  }
  test::ServedCard cards(dir_, "--mode rom --timing hs", "card", 8);
  ASSERT_TRUE(cards.ready());
  const std::string out = dir_ + "/all.json";
  const int pid = StartInBackground(Update(cards.options(), "--all"), out);
  ASSERT_GT(pid, 0);
  // Killed while the records come in: some written, some not.
  WaitForEvents(out, [](const std::vector<Json>& e) { return !EventsOf(e, "result").empty(); });
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<std::string> lines = FileLines(log_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_FALSE(Json::parse(lines[0], nullptr, false).is_object());
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(Json::parse(lines[i], nullptr, false).is_object()) << lines[i];
  }
  std::string text;
  ASSERT_EQ(Talvox("history --json --log " + Quote(log_), &text, false), 0);
  const Json summary = Json::parse(text, nullptr, false);
  EXPECT_EQ(summary["torn_lines"], 1);
  EXPECT_EQ(summary["records"], lines.size() - 1);
  ASSERT_EQ(Talvox("history --log " + Quote(log_), &text, true), 0);
  EXPECT_NE(text.find("跳过 1 行不完整的记录"), std::string::npos) << text;
}

// A shift's log: port A passes, port B keeps losing its card (a bad hub port),
// port C has a card whose flash never verifies, and one line was torn.
constexpr const char* kShiftLog =
    R"log({"time":"2026-12-16T06:01:00.000Z","station":"s1","port":"1-1.1","result":0,"class":null,"result_text":"固件升级成功!"}
{"time":"2026-12-16T06:02:00.000Z","station":"s1","port":"1-1.2","result":-1,"class":"transient","result_text":"传输失败 (声卡断开或无应答)"}
{"time":"2026-12-16T06:03:00.000Z","station":"s1","port":"1-1.1","result":0,"class":null,"result_text":"固件升级成功!"}
{"time":"2026-12-16T06:04:00.000Z","station":"s1","port":"1-1.2","result":-11,"class":"transient","result_text":"等待Flashloader超时"}
{"time":"2026-12-16T06:04:30.000Z","station":"s1","port":"1-1.2","res
{"time":"2026-12-16T09:05:00.000Z","station":"s1","port":"1-1.3","uid":"0123456789ABCDEF","result":-1,"class":"card","result_text":"SPI-Flash 读写错误,此Flash无法使用!"}
{"time":"2026-12-16T09:06:00.000Z","station":"s1","port":"1-1.2","result":0,"class":null,"result_text":"固件升级成功!"}
)log";

TEST(CliHistory, ShiftSummaryPerPortAndFilters) {
  const std::string dir = test::TempDir("CliHistory.Shift");
  const std::string log = dir + "/shift.jsonl";
  std::ofstream(log) << kShiftLog;

  struct Case {
    std::string filter;
    int records;
    int failed;
  };
  const Case cases[] = {
      {"", 6, 3},
      {"--port 1-1.2", 3, 2},
      {"--result failed", 3, 3},
      {"--result transient", 2, 2},
      {"--result card", 1, 1},
      {"--result=-11", 1, 1},
      {"--result passed", 3, 0},
      {"--since 2026-12-16T09", 2, 1},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(Talvox("history --json --log " + Quote(log) + " " + c.filter, &out), 0) << c.filter;
    const Json summary = Json::parse(out, nullptr, false);
    EXPECT_EQ(summary["records"], c.records) << c.filter;
    EXPECT_EQ(summary["failed"], c.failed) << c.filter;
    EXPECT_EQ(summary["torn_lines"], 1) << c.filter;
  }

  std::string out;
  ASSERT_EQ(Talvox("history --json --log " + Quote(log), &out), 0);
  const Json summary = Json::parse(out, nullptr, false);
  std::map<std::string, Json> ports;
  for (const Json& p : summary["ports"]) ports[p["port"]] = p;
  EXPECT_EQ(ports["1-1.1"]["check_port"], false);
  EXPECT_EQ(ports["1-1.2"]["check_port"], true);  // two transient failures
  EXPECT_EQ(ports["1-1.2"]["classes"]["transient"], 2);
  EXPECT_EQ(ports["1-1.3"]["check_port"], false);  // the card, not the port
  EXPECT_EQ(ports["1-1.3"]["classes"]["card"], 1);

  // The text puts the port that fails most on top and marks it.
  ASSERT_EQ(Talvox("history --log " + Quote(log), &out), 0);
  const size_t b = out.find("1-1.2"), a = out.find("1-1.1");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, a) << out;
  EXPECT_NE(out.find("检查此端口或线缆"), std::string::npos) << out;
  // Each failure names its card's chip, where the record knows it.
  EXPECT_NE(out.find("1-1.3  UID 0123456789ABCDEF"), std::string::npos) << out;
  EXPECT_NE(out.find("1-1.2  UID 未知"), std::string::npos) << out;

  for (const std::string bad : {"--since yesterday", "--result maybe"}) {
    EXPECT_EQ(Talvox("history --log " + Quote(log) + " " + bad, &out), 2) << bad;
  }
  EXPECT_EQ(Talvox("history --log " + Quote(dir + "/missing.jsonl"), &out), 2);
}

TEST(CliFactoryUsage, OptionsThatDoNotGoTogetherAreRefused) {
  const std::string package = Quote(TALVOX_SAMPLE_EKF);
  for (const std::string args : {"--all --sim", "--watch --detect", "--detect", "--station s1",
                                 "--all --uid 0123456789ABCDEF"}) {
    std::string out;
    EXPECT_EQ(Talvox("update " + package + " " + args, &out), 2) << args;
  }
}

}  // namespace
}  // namespace talvox
