// The factory line as a line runs it: `talvox update --all` and `--watch`
// against several cards served by another process, each with its own
// faults; the result log those runs leave behind; `talvox history` over it.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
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

// The command line in the background with its output, errors and exit code
// in files: for runs that are interrupted, or whose reader is slow.
class Background {
 public:
  Background(const std::string& dir, const std::string& args, const std::string& prefix = "")
      : out_(dir + "/bg.out"), err_(dir + "/bg.err"), rc_(dir + "/bg.rc"), pidFile_(dir + "/bg.pid") {
    std::filesystem::remove(rc_);
    test::RunCommand("bash -c " + Quote(prefix + std::string(TALVOX_CLI_PATH) + " " + args + " >" +
                                        out_ + " 2>" + err_ + " & echo $! >" + pidFile_ +
                                        "; wait $!; echo $? >" + rc_) +
                         " >/dev/null 2>&1 &",
                     nullptr);
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pid_ = std::atoi(FileText(pidFile_).c_str());
    }
  }
  int pid() const { return pid_; }
  // The exit code once it has ended (at most 60 s); -1 when it did not.
  int Wait() {
    for (int i = 0; i < 600; ++i) {
      const std::string rc = FileText(rc_);
      if (!rc.empty() && rc.back() == '\n') return std::atoi(rc.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string out() const { return FileText(out_); }
  std::string err() const { return FileText(err_); }
  const std::string& outPath() const { return out_; }

 private:
  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string out_, err_, rc_, pidFile_;
  int pid_ = 0;
};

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

TEST_F(CliFactory, InterruptDuringDetectsWaitStartsNoJobAndNamesTheSwitchedCards) {
  // Two cards running their firmware take 4 s to come back as the boot ROM
  // after "检测"; the operator stops the line while it waits for them.
  test::ServedCard cards(dir_, "--mode running --reenumerate-ms 4000", "card", 2);
  ASSERT_TRUE(cards.ready());
  Background run(dir_, Update(cards.options(), "--all --detect"));
  ASSERT_GT(run.pid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.Wait(), 1) << run.err();
  const std::vector<Json> events = JsonLines(run.out());
  EXPECT_TRUE(EventsOf(events, "card").empty()) << run.out();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["interrupted"], true) << run.out();
  EXPECT_EQ(events.back()["not_updated"],
            Json::array({cards.socket(1), cards.socket(2)})) << run.out();
  EXPECT_NE(run.err().find("已切换到BootROM模式但没有升级的声卡"), std::string::npos) << run.err();
  EXPECT_TRUE(FileLines(log_).empty());
}

TEST_F(CliFactory, WatchTakesAgainACardPluggedBackWithinItsOwnJob) {
  // Card 2 leaves the bus mid-sector and is back 0.3 s later, before its job
  // has even noticed: its port is never seen empty.
  test::ServedCard cards(dir_, "--mode rom --fault 2=unplug@1000 --replug-ms 2=300", "card", 2);
  ASSERT_TRUE(cards.ready());
  Background run(dir_, Update(cards.options(), "--watch"));
  ASSERT_GT(run.pid(), 0);
  std::vector<Json> events = WaitForEvents(run.outPath(), [](const std::vector<Json>& e) {
    return EventsOf(e, "result").size() >= 3;
  });
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.Wait(), 1) << run.err();  // one job failed
  ASSERT_FALSE(events.empty()) << "card 2 was not taken again: " << run.out();
  auto results = ResultsByPort(JsonLines(run.out()));
  ASSERT_EQ(results[cards.socket(2)].size(), 2u) << run.out();
  EXPECT_EQ(results[cards.socket(2)][0]["result"], -1);
  EXPECT_EQ(results[cards.socket(2)][1]["result"], 0);
  EXPECT_EQ(results[cards.socket(1)].size(), 1u);
  cards.Stop();
  EXPECT_EQ(Inspect(cards.state(2))["bootable"], true);
}

TEST_F(CliFactory, AnUnwritableLogRefusesTheRunBeforeAnyCardIsTouched) {
  test::ServedCard card(dir_, "--mode rom", "card");
  ASSERT_TRUE(card.ready());
  log_ = dir_ + "/no/such/folder/results.jsonl";
  std::string out;
  EXPECT_EQ(Talvox(Update(card.option(), "--all"), &out), 2) << out;
  EXPECT_EQ(out.find("\"event\""), std::string::npos) << out;
  card.Stop();
  EXPECT_EQ(Inspect(card.state())["power_on_mode"], "rom");
}

TEST_F(CliFactory, ARecordThatCannotBeWrittenFailsTheRunAndIsSaid) {
  // The log's disk is full for records: the file may not grow past 1 KiB,
  // and already holds 1000 bytes.
  std::ofstream(log_) << std::string(999, ' ') << "\n";
  test::ServedCard card(dir_, "--mode rom", "card");
  ASSERT_TRUE(card.ready());
  // Only the command line is limited; its output goes through pipes.
  std::ofstream(dir_ + "/run.sh") << "set -o pipefail\n(trap '' XFSZ; ulimit -f 1; exec "
                                  << TALVOX_CLI_PATH << " " << Update(card.option(), "--all")
                                  << ") 2> >(cat >" << Quote(dir_ + "/err") << ") | cat\n";
  std::string out;
  EXPECT_EQ(test::RunCommand("bash " + Quote(dir_ + "/run.sh"), &out), 1) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stderr copy
  const std::string err = FileText(dir_ + "/err");
  const std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  const std::vector<Json> results = EventsOf(events, "result");
  ASSERT_EQ(results.size(), 1u) << out;
  EXPECT_EQ(results[0]["result"], 0);  // the card itself passed
  EXPECT_EQ(results[0]["recorded"], false);
  EXPECT_EQ(events.back()["result"], 1);
  EXPECT_EQ(events.back()["log_errors"], 1);
  EXPECT_NE(err.find("条记录没有写入结果记录文件"), std::string::npos) << err;
}

TEST_F(CliFactory, AReaderThatStopsReadingHoldsUpNoJob) {
  // stdout is a pipe of one page that nobody reads for 6 s; each job takes
  // about a second.
  test::ServedCard cards(dir_, "--mode rom", "card", 4);
  ASSERT_TRUE(cards.ready());
  const std::string script =
      "import fcntl, os, subprocess, sys, time\n"
      "r, w = os.pipe()\n"
      "fcntl.fcntl(w, 1031, 4096)\n"  // F_SETPIPE_SZ
      "p = subprocess.Popen(sys.argv[1:], stdout=w, stderr=subprocess.DEVNULL)\n"
      "os.close(w)\n"
      "time.sleep(6)\n"
      "data = os.read(r, 1 << 20)\n"
      "while data:\n"
      "    sys.stdout.buffer.write(data)\n"
      "    data = os.read(r, 1 << 20)\n"
      "sys.exit(p.wait())\n";
  std::ofstream(dir_ + "/slow.py") << script;
  std::string out;
  ASSERT_EQ(test::RunCommand("python3 " + Quote(dir_ + "/slow.py") + " " + TALVOX_CLI_PATH + " " +
                                 Update(cards.options(), "--all"),
                             &out),
            0)
      << out;
  const std::vector<std::string> lines = FileLines(log_);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    const Json record = Json::parse(line, nullptr, false);
    EXPECT_LT(record["duration_ms"].get<int>(), 5000) << line;
  }
  EXPECT_EQ(JsonLines(out).back()["passed"], 4);
}

TEST_F(CliFactory, AMissingJournalIsSaidOnce) {
  if (std::filesystem::exists("/run/systemd/journal/socket")) GTEST_SKIP() << "journald runs here";
  test::ServedCard cards(dir_, "--mode rom", "card", 2);
  ASSERT_TRUE(cards.ready());
  std::string out;
  ASSERT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " " + Update(cards.options(), "--all") +
                                 " 2>&1 >/dev/null",
                             &out),
            0)
      << out;
  const std::string said = "系统日志不可用";
  const size_t first = out.find(said);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(said, first + 1), std::string::npos) << out;
}

TEST_F(CliFactory, WithNoCardToUpdateTheHintSaysWhatIsThere) {
  test::ServedCard running(dir_, "--mode running", "card");
  ASSERT_TRUE(running.ready());
  std::string out;
  EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --all" + running.option() + " --log " +
                       Quote(log_),
                   &out, true),
            1);
  EXPECT_NE(out.find("1 块声卡正在运行固件"), std::string::npos) << out;
}

TEST(CliInterrupt, ASingleJobFinishesWhateverSignalsComeAndSaysWhy) {
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build cannot update a card in boot-ROM mode";
  const std::string dir = test::TempDir("CliInterrupt.Single");
  // A second and a half off the bus between the boot ROM and the flashloader.
  test::ServedCard card(dir, "--mode rom --reenumerate-ms 1500");
  ASSERT_TRUE(card.ready());
  Background run(dir, "update " + Quote(TALVOX_SAMPLE_EKF) + card.option() + " --json");
  ASSERT_GT(run.pid(), 0);
  WaitForEvents(run.outPath(), [](const std::vector<Json>& e) { return !EventsOf(e, "log").empty(); });
  ::kill(run.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.Wait(), 0) << run.err();
  const std::vector<Json> events = JsonLines(run.out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["result"], 0) << run.out();
  EXPECT_NE(run.err().find("任务会做完再退出"), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("仍在进行: 升级"), std::string::npos) << run.err();
  card.Stop();
  EXPECT_EQ(Inspect(card.state())["bootable"], true);
}

// A terminal as far as the factory table uses it: printable UTF-8 (CJK two
// columns wide), CR, LF, cursor up, erase line and erase below; colours are
// taken and ignored. It counts every line that wraps, and keeps what scrolls
// off the top.
class Screen {
 public:
  Screen(int columns, int rows) : columns_(columns), rows_(rows), cells_(rows, Blank()) {}

  void Feed(const std::string& bytes) {
    for (unsigned char c : bytes) Take(c);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& row : cells_) lines.push_back(Text(row));
    return lines;
  }
  const std::vector<std::string>& scrolledOff() const { return scrolledOff_; }
  int wraps() const { return wraps_; }

 private:
  using Row = std::vector<std::string>;  // one character per cell; "" behind a wide one
  Row Blank() const { return Row(columns_, " "); }
  static std::string Text(const Row& row) {
    std::string text;
    for (const std::string& cell : row) text += cell;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  void LineFeed() {
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    scrolledOff_.push_back(Text(cells_.front()));
    cells_.erase(cells_.begin());
    cells_.push_back(Blank());
  }
  void Put(const std::string& character, int width) {
    if (pendingWrap_ || column_ + width > columns_) {
      ++wraps_;
      column_ = 0;
      pendingWrap_ = false;
      LineFeed();
    }
    cells_[row_][column_] = character;
    if (width == 2) cells_[row_][column_ + 1] = "";
    column_ += width;
    if (column_ >= columns_) {
      column_ = columns_ - 1;
      pendingWrap_ = true;
    }
  }
  void Csi(char final) {
    const int n = parameter_.empty() ? 1 : std::atoi(parameter_.c_str());
    pendingWrap_ = false;
    if (final == 'A') {
      row_ = std::max(0, row_ - n);
    } else if (final == 'K') {
      for (int c = column_; c < columns_; ++c) cells_[row_][c] = " ";
    } else if (final == 'J') {
      for (int c = column_; c < columns_; ++c) cells_[row_][c] = " ";
      for (int r = row_ + 1; r < rows_; ++r) cells_[r] = Blank();
    }
  }
  void Take(unsigned char c) {
    if (state_ == 1) {
      state_ = c == '[' ? 2 : 0;
      parameter_.clear();
      return;
    }
    if (state_ == 2) {
      if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
        parameter_ += static_cast<char>(c);
      } else {
        Csi(static_cast<char>(c));
        state_ = 0;
      }
      return;
    }
    if (needed_ > 0) {
      pending_ += static_cast<char>(c);
      codePoint_ = (codePoint_ << 6) | (c & 0x3F);
      if (--needed_ == 0) Put(pending_, codePoint_ >= 0x2E80 ? 2 : 1);
      return;
    }
    if (c == 0x1B) {
      state_ = 1;
    } else if (c == '\r') {
      column_ = 0;
      pendingWrap_ = false;
    } else if (c == '\n') {
      pendingWrap_ = false;
      LineFeed();
    } else if (c >= 0xC0) {
      needed_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      codePoint_ = c & (c >= 0xF0 ? 0x07 : c >= 0xE0 ? 0x0F : 0x1F);
      pending_ = std::string(1, static_cast<char>(c));
    } else if (c >= 0x20) {
      Put(std::string(1, static_cast<char>(c)), 1);
    }
  }

  const int columns_, rows_;
  std::vector<Row> cells_;
  std::vector<std::string> scrolledOff_;
  int row_ = 0, column_ = 0;
  bool pendingWrap_ = false;
  int wraps_ = 0;
  int state_ = 0;  // 0 text, 1 after ESC, 2 in a CSI
  std::string parameter_;
  int needed_ = 0;
  uint32_t codePoint_ = 0;
  std::string pending_;
};

// Runs `command` (through sh) on a pseudo-terminal of 80 x 24 with TERM=xterm,
// handing every piece of its output to `output`; its exit code, -1 when it
// did not exit.
int RunInTerminal(const std::string& command, const std::function<void(const std::string&)>& output) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0) break;
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO: the program has ended
    output(std::string(buffer, static_cast<size_t>(got)));
  }
  close(terminal);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CliFactory, TheTableFitsAnEightyByTwentyFourTerminalWithThirtyCards) {
  // Thirty cards, two of which never verify, on a terminal of 80 x 24: more
  // ports than rows.
  test::ServedCard cards(dir_, "--mode rom --fault 3=bad-sector@0x3000 --fault 17=bad-sector@0x3000",
                         "c", 30);
  ASSERT_TRUE(cards.ready());
  const std::string command = "unset NO_COLOR; " + std::string(TALVOX_CLI_PATH) + " update " +
                              Quote(TALVOX_SAMPLE_EKF) + " --all" + cards.options() + " --log " +
                              Quote(log_);
  Screen screen(80, 24);
  const std::regex liveRow(R"(\[[# ]{20}\])");
  size_t mostSummaries = 0, mostLiveRows = 0;
  bool portTwice = false;
  std::string raw;  // kept beside the test's other files, to look at when it fails
  const int status = RunInTerminal(command, [&](const std::string& chunk) {
    raw += chunk;
    screen.Feed(chunk);
    // At every moment: one summary at most, each port on one row at most.
    size_t summaries = 0, live = 0;
    std::set<std::string> ports;
    for (const std::string& line : screen.Lines()) {
      if (line.find("进行中") != std::string::npos) ++summaries;
      if (!std::regex_search(line, liveRow)) continue;
      ++live;
      portTwice = !ports.insert(line.substr(0, line.find("  "))).second || portTwice;
    }
    mostSummaries = std::max(mostSummaries, summaries);
    mostLiveRows = std::max(mostLiveRows, live);
  });
  std::ofstream(dir_ + "/terminal.raw") << raw;
  EXPECT_EQ(status, 1);  // two cards failed
  EXPECT_NE(raw.find("\033[31m"), std::string::npos) << "no red for the failed ports";
  EXPECT_NE(raw.find("\033[32m"), std::string::npos) << "no green for the passed ports";

  EXPECT_EQ(screen.wraps(), 0) << "a line wrapped";
  EXPECT_LE(mostSummaries, 1u) << "an old frame stayed on the screen";
  EXPECT_FALSE(portTwice) << "a port shown twice";
  EXPECT_GT(mostLiveRows, 0u);
  EXPECT_LE(mostLiveRows, 22u);
  std::vector<std::string> all = screen.scrolledOff();
  for (const std::string& line : screen.Lines()) all.push_back(line);
  std::string text;
  for (const std::string& line : all) {
    text += line + "\n";
    EXPECT_FALSE(std::regex_search(line, liveRow)) << "a stale row: " << line;
  }
  // The end: one line per port, natural order, with its result.
  size_t previous = 0;
  for (int k = 1; k <= 30; ++k) {
    const std::string name = "/c-" + std::to_string(k) + " ";
    size_t count = 0, at = std::string::npos;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(name) != std::string::npos && all[i].find("通过 ") != std::string::npos) {
        ++count;
        at = i;
      }
    }
    ASSERT_EQ(count, 1u) << name << "\n" << text;
    EXPECT_GT(at, previous) << name << " out of order\n" << text;
    previous = at;
    const bool bad = k == 3 || k == 17;
    EXPECT_NE(all[at].find(bad ? "失败 1" : "通过 1"), std::string::npos) << all[at];
  }
  EXPECT_NE(text.find("通过 28  失败 2"), std::string::npos) << text;
}

TEST_F(CliFactory, NoColourWhenTheUserAsksForNone) {
  test::ServedCard cards(dir_, "--mode rom --fault 2=bad-sector@0x3000", "c", 2);
  ASSERT_TRUE(cards.ready());
  std::string raw;
  EXPECT_EQ(RunInTerminal("NO_COLOR=1 " + std::string(TALVOX_CLI_PATH) + " update " +
                              Quote(TALVOX_SAMPLE_EKF) + " --all" + cards.options() + " --log " +
                              Quote(log_),
                          [&raw](const std::string& chunk) { raw += chunk; }),
            1);
  EXPECT_NE(raw.find("失败"), std::string::npos) << raw;
  EXPECT_FALSE(std::regex_search(raw, std::regex("\x1b\\[[0-9;]*m"))) << "a colour despite NO_COLOR";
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
      {"--since 100000d", 6, 3},
      {"--since 1m", 0, 0},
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

  for (const std::string bad : {"--since yesterday", "--since 99999999999999999999d", "--result maybe"}) {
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
