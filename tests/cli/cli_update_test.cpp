// `talvox update` and `talvox list` run as a user would run them, against the
// in-process virtual card and against a card served by another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> LogLines(const std::vector<Json>& events) {
  std::vector<std::string> lines;
  for (const Json& e : events) {
    if (e.value("event", "") == "log") lines.push_back(e["text"]);
  }
  return lines;
}

TEST(CliUpdate, SimulatedCardIsUpdatedAndItsFlashKept) {
  std::string dir = test::TempDir("CliUpdate.Sim");
  std::string flash = dir + "/flash.bin";
  std::string out;
  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode flashloader "
                   "--sim-flash " + Quote(flash) + " --json", &out), 0) << out;
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(events.back()["message"], "固件升级成功!");
  std::vector<std::string> log = LogLines(events);
  const std::vector<std::string> expected = {"Flash ID = 0x16EF", "Flash容量 : 8 M字节",
                                             "写入SPI NorFlash", "重启设备!"};
  EXPECT_EQ(log, expected);
  int lastPos = -1;
  for (const Json& e : events) {
    if (e.value("event", "") == "progress") {
      EXPECT_GT(e["pos"].get<int>(), lastPos);
      lastPos = e["pos"];
    }
  }
  EXPECT_EQ(lastPos, 100);

  // The whole 8 MB flash is kept; it holds the configuration block, the IVT
  // and the sample firmware behind them.
  std::vector<uint8_t> bytes = test::ReadFileBytes(flash);
  ASSERT_EQ(bytes.size(), 8u << 20);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "FCFB");
  EXPECT_EQ(bytes[0x1000], 0xD1);
  std::vector<uint8_t> firmware =
      test::ReadFileBytes((fs::path(TALVOX_SAMPLE_EKF).parent_path() / "sample_firmware.bin").string());
  ASSERT_TRUE(std::equal(firmware.begin(), firmware.end(), bytes.begin() + 0x2000));
  EXPECT_EQ(bytes[0x2000 + firmware.size()], 0xFF);

  // A second run starts from the kept flash and ends with the same image.
  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode flashloader "
                   "--sim-flash " + Quote(flash), &out), 0) << out;
  EXPECT_EQ(test::ReadFileBytes(flash), bytes);
}

TEST(CliUpdate, FailuresGiveTheirResultAndExitCode) {
  std::string dir = test::TempDir("CliUpdate.Failures");
  std::string corrupt = dir + "/corrupt.ekf";
  std::vector<uint8_t> package = test::ReadFileBytes(TALVOX_SAMPLE_EKF);
  package[400] ^= 0x01;  // breaks the CRC
  test::WriteFileBytes(corrupt, package);
  std::string wrongFlash = dir + "/short.bin";
  test::WriteFileBytes(wrongFlash, std::vector<uint8_t>(100, 0xFF));

  struct Case {
    std::string args;
    int exitCode;
    bool hasResult;
    int result;
  };
  const Case cases[] = {
      // A running card is not a HID boot device: no card for the job.
      {Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode running", 1, true, -10},
      {Quote(TALVOX_SAMPLE_EKF), 1, true, -10},
      {Quote(corrupt) + " --sim", 1, false, 0},
      {Quote(dir + "/missing.ekf") + " --sim", 2, false, 0},
      {Quote(dir) + " --sim", 2, false, 0},
      {Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode sideways", 2, false, 0},
      {Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-flash " + Quote(wrongFlash), 2, false, 0},
      // A flash file that exists but cannot be read as one (here a folder).
      {Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-flash " + Quote(dir), 2, false, 0},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Talvox("update " + c.args + " --json", &out), c.exitCode) << c.args;
    std::vector<Json> events = JsonLines(out);
    ASSERT_FALSE(events.empty()) << c.args;
    if (c.hasResult) {
      EXPECT_EQ(events.back()["result"], c.result) << c.args;
    } else {
      EXPECT_TRUE(events.back()["result"].is_null()) << c.args;
      EXPECT_TRUE(events.back().contains("error")) << c.args;
    }
  }
  // --sim-flash without --sim is a usage error.
  std::string out;
  EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim-flash x", &out), 2);
}

// The simulated card starts in boot-ROM mode when the build carries a
// flashloader, and then the whole job runs: boot-ROM stage, wait, programming.
TEST(CliUpdate, DefaultSimulatedCardFollowsTheBuild) {
  std::string out;
  int code = Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --json", &out);
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> log = LogLines(events);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(events.back()["result"], 0);
  if (TALVOX_HAS_FLASHLOADER) {
    EXPECT_EQ(log.front(), "切换MCU的USB状态");
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "等待Flashloader连接 (最长 20 秒)");
    EXPECT_EQ(log[2], "Flash ID = 0x16EF");
  } else {
    EXPECT_EQ(log.front(), "Flash ID = 0x16EF");
    // From boot-ROM mode such a build cannot start a flashloader.
    code = Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode rom --json", &out);
    events = JsonLines(out);
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"], -1);
    EXPECT_EQ(LogLines(events), std::vector<std::string>{"切换MCU的USB状态"});
  }
}

// The entries of virtual cards in a `list --json` array.
Json VirtualEntries(const Json& entries) {
  Json found = Json::array();
  for (const Json& entry : entries) {
    if (entry["path"].get<std::string>().rfind("virtual:", 0) == 0) found.push_back(entry);
  }
  return found;
}

TEST(CliUpdate, ListShowsTheSimulatedCardAndItsMode) {
  std::string out;
  ASSERT_EQ(Talvox("list --sim --json", &out), 0);
  Json doc = Json::parse(out);
  // The host's own hidraw interfaces, if it has any, come first.
  const Json hid = VirtualEntries(doc["hid"]);
  ASSERT_EQ(hid.size(), 1u);
  const Json& card = hid[0];
  EXPECT_EQ(card["card"], true);
  EXPECT_EQ(card["vendor_id"], 0x1FC9);
  EXPECT_EQ(card["product"], "SE Blank RT Family ");
  EXPECT_TRUE(card["mode"] == "rom" || card["mode"] == "flashloader");
}

// Found through the environment and updated over its socket.
TEST(CliUpdate, CardServedByAnotherProcess) {
  test::ServedCard card(test::TempDir("CliUpdate.Served"), "--mode flashloader");
  ASSERT_GT(card.pid(), 0);
  ASSERT_TRUE(fs::exists(card.socket()));

  std::string env = "TALVOX_VIRTUAL_CARDS=" + Quote(card.socket()) + " ";
  std::string out;
  int code = test::RunCommand(env + TALVOX_CLI_PATH + " list --json 2>/dev/null", &out);
  EXPECT_EQ(code, 0);
  Json doc = Json::parse(out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << out;
  const Json hid = VirtualEntries(doc["hid"]);
  ASSERT_EQ(hid.size(), 1u) << out;
  EXPECT_EQ(hid[0]["mode"], "flashloader");

  code = test::RunCommand(std::string(TALVOX_CLI_PATH) + " update " + Quote(TALVOX_SAMPLE_EKF) +
                              " --card " + Quote(card.socket()) + " --json 2>/dev/null",
                          &out);
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(events.back()["result"], 0);
}

// The flashloader this build carries, downloaded into a card in boot-ROM mode
// and run there in the emulator: the whole job as users run it, in process
// (--sim-emulate) and over a served card's socket (--emulate-flashloader).
TEST(CliUpdate, DownloadedFlashloaderRunsInTheEmulator) {
  std::string out;
  if (!TALVOX_CLI_HAS_EMULATOR) {
    EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-emulate", &out), 2);
    return;
  }
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build carries no flashloader";
  const std::vector<std::string> expected = {"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)",
 "Flash ID = 0x16EF",
                                             "Flash容量 : 8 M字节", "写入SPI NorFlash", "重启设备!"};
  int code = Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-emulate --json", &out);
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(LogLines(events), expected);

  test::ServedCard card(test::TempDir("CliUpdate.Emulated"), "--mode rom --emulate-flashloader");
  ASSERT_GT(card.pid(), 0);
  ASSERT_TRUE(fs::exists(card.socket()));
  code = test::RunCommand(std::string(TALVOX_CLI_PATH) + " update " + Quote(TALVOX_SAMPLE_EKF) +
                              " --card " + Quote(card.socket()) + " --json 2>/dev/null",
                          &out);
  events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(LogLines(events), expected);
}

// A job works only on the cards it was given. Card B, served in flashloader
// mode and named by TALVOX_VIRTUAL_CARDS, is never touched by a job whose
// options name other cards: a named card that is absent is "no card" with its
// name, never a reason to take B. B stays in flashloader mode throughout
// (every job here would have restarted it).
TEST(CliSelection, OnlyTheNamedCardsAreTouched) {
  test::ServedCard other(test::TempDir("CliSelection.Other"), "--mode flashloader --reenumerate-ms 50");
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(fs::exists(other.socket()));
  const std::string env = "TALVOX_VIRTUAL_CARDS=" + Quote(other.socket()) + " ";
  const std::string image = test::TempDir("CliSelection.Image") + "/image.bin";
  test::WriteFileBytes(image, std::vector<uint8_t>(4096, 0xFF));
  const std::string package = Quote(TALVOX_SAMPLE_EKF);

  struct Case {
    std::string args;
    int exitCode;
    int result;
    Json missing;  // null: the job ran
  };
  const Case cases[] = {
      // --force: the blank image has no boot header, and the card is the point here.
      {"restore " + Quote(image) + " --force --card /no/such.sock", 1, -10, Json{"/no/such.sock"}},
      {"update " + package + " --port 9-9.9", 1, -10, Json{"--port 9-9.9"}},
      {"verify " + package + " --card /no/such.sock --port 9-9.9", 1, -10,
       Json{"/no/such.sock", "--port 9-9.9"}},
      // The in-process card is the only one the job sees.
      {"update " + package + " --sim --sim-mode flashloader", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(test::RunCommand(env + TALVOX_CLI_PATH + " " + c.args + " --json 2>/dev/null", &out),
              c.exitCode);
    std::vector<Json> events = JsonLines(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"], c.result);
    if (c.missing.is_null()) {
      EXPECT_FALSE(events.back().contains("missing"));
      // The package's signature is checked first, then the card is chosen.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[0]["event"], "signature");
      ASSERT_EQ(events[1]["event"], "card");
      EXPECT_EQ(events[1]["path"], "virtual:sim");
      EXPECT_EQ(events[1]["port"], "sim");
    } else {
      EXPECT_EQ(events.back()["missing"], c.missing);
    }
    ASSERT_EQ(Talvox("list --json --card " + Quote(other.socket()), &out), 0);
    const Json hid = VirtualEntries(Json::parse(out)["hid"]);
    ASSERT_EQ(hid.size(), 1u) << out;
    EXPECT_EQ(hid[0]["mode"], "flashloader");
  }
}

// With nothing named and two cards present the job would have to guess: it is
// refused before either card is touched, and the cards are listed.
// Card A in boot-ROM mode takes two seconds to come back as the flashloader;
// card B already runs one. A job given both loads A and must wait for A, not
// program B, which answers as a flashloader first.
TEST(CliSelection, TheJobStaysWithTheCardItLoaded) {
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build carries no flashloader";
  test::ServedCard a(test::TempDir("CliSelection.A"), "--mode rom --reenumerate-ms 2000");
  test::ServedCard b(test::TempDir("CliSelection.B"), "--mode flashloader");
  ASSERT_TRUE(a.ready() && b.ready());
  std::string out;
  const int code = test::RunCommand(std::string(TALVOX_CLI_PATH) + " update " +
                                        Quote(TALVOX_SAMPLE_EKF) + " --card " + Quote(a.socket()) +
                                        " --card " + Quote(b.socket()) + " --json 2>/dev/null",
                                    &out);
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty()) << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(events.back()["result"], 0) << out;
  a.Stop();
  b.Stop();
  auto inspect = [](const test::ServedCard& card) {
    std::string text;
    EXPECT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " card inspect --state " +
                                   Quote(card.state()) + " --json",
                               &text),
              0);
    return Json::parse(text, nullptr, false);
  };
  const Json stateA = inspect(a);
  const Json stateB = inspect(b);
  EXPECT_EQ(stateA["bootable"], true) << stateA.dump();
  EXPECT_EQ(stateB["sectors_in_use"], 0) << stateB.dump();  // B was never written
  // Only the chip ID the card was made with; no boot fuse burnt.
  EXPECT_FALSE(stateB["fuses"].contains("6")) << stateB.dump();
}

TEST(CliSelection, TwoCardsAndNoChoiceIsRefused) {
  test::ServedCard first(test::TempDir("CliSelection.First"), "--mode flashloader");
  test::ServedCard second(test::TempDir("CliSelection.Second"), "--mode rom");
  ASSERT_TRUE(first.pid() > 0 && second.pid() > 0);
  ASSERT_TRUE(fs::exists(first.socket()) && fs::exists(second.socket()));
  const std::string env =
      "TALVOX_VIRTUAL_CARDS=" + Quote(first.socket() + ":" + second.socket()) + " " + TALVOX_CLI_PATH;
  const std::string image = test::TempDir("CliSelection.Two") + "/image.bin";
  test::WriteFileBytes(image, std::vector<uint8_t>(4096, 0xFF));

  for (const std::string& command :
       {"update " + Quote(TALVOX_SAMPLE_EKF), "restore " + Quote(image) + " --force"}) {
    SCOPED_TRACE(command);
    std::string out;
    EXPECT_EQ(test::RunCommand(env + " " + command + " --json 2>/dev/null", &out), 2);
    std::vector<Json> events = JsonLines(out);
    ASSERT_EQ(events.size(), 1u) << out;
    EXPECT_TRUE(events[0]["result"].is_null());
    EXPECT_TRUE(events[0].contains("error"));
    if (command.rfind("update", 0) == 0) {
      ASSERT_EQ(events[0]["cards"].size(), 2u);
      EXPECT_EQ(events[0]["cards"][0]["path"], "virtual:" + first.socket());
      EXPECT_EQ(events[0]["cards"][1]["mode"], "rom");
    }
    // In text, on stderr, with both cards' paths.
    EXPECT_EQ(test::RunCommand(env + " " + command + " 2>&1 >/dev/null", &out), 2);
    EXPECT_NE(out.find(first.socket()), std::string::npos) << out;
    EXPECT_NE(out.find(second.socket()), std::string::npos) << out;
  }
  std::string out;
  ASSERT_EQ(test::RunCommand(env + " list --json 2>/dev/null", &out), 0);
  const Json hid = VirtualEntries(Json::parse(out)["hid"]);
  ASSERT_EQ(hid.size(), 2u) << out;
  EXPECT_EQ(hid[0]["mode"], "flashloader");
  EXPECT_EQ(hid[1]["mode"], "rom");
}

// Each card is known by its chip's ID: `list` shows it, `--uid` chooses the
// card, and the job's events and its last object carry it. An ID no card has
// is a card that is missing: nothing is touched.
TEST(CliSelection, TheChipIdChoosesTheCardAndTheJobCarriesIt) {
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build carries no flashloader";
  test::ServedCard first(test::TempDir("CliSelection.UidFirst"), "--mode rom");
  test::ServedCard second(test::TempDir("CliSelection.UidSecond"), "--mode rom");
  ASSERT_TRUE(first.ready() && second.ready());
  const std::string env =
      "TALVOX_VIRTUAL_CARDS=" + Quote(first.socket() + ":" + second.socket()) + " " + TALVOX_CLI_PATH;

  std::string out;
  ASSERT_EQ(test::RunCommand(env + " list --json 2>/dev/null", &out), 0);
  const Json hid = VirtualEntries(Json::parse(out)["hid"]);
  ASSERT_EQ(hid.size(), 2u) << out;
  ASSERT_TRUE(hid[0]["uid"].is_string() && hid[1]["uid"].is_string()) << out;
  const std::string uid = hid[1]["uid"];
  EXPECT_EQ(uid.size(), 16u);
  EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << uid;
  EXPECT_NE(hid[0]["uid"], hid[1]["uid"]);
  ASSERT_EQ(test::RunCommand(env + " list 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("UID " + uid), std::string::npos) << out;

  // Lower case finds it too.
  std::string lower = uid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(test::RunCommand(env + " update " + Quote(TALVOX_SAMPLE_EKF) + " --uid " + lower +
                                 " --json 2>/dev/null",
                             &out),
            0)
      << out;
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  const auto card = std::find_if(events.begin(), events.end(),
                                 [](const Json& e) { return e.value("event", "") == "card"; });
  ASSERT_NE(card, events.end()) << out;
  EXPECT_EQ((*card)["uid"], uid);
  EXPECT_EQ((*card)["path"], "virtual:" + second.socket());
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(events.back()["uid"], uid);
  EXPECT_EQ(events.back()["reason"], "固件升级成功!");
  EXPECT_FALSE(events.back()["advice"].get<std::string>().empty());

  EXPECT_EQ(test::RunCommand(env + " update " + Quote(TALVOX_SAMPLE_EKF) +
                                 " --uid 0000000000000001 --json 2>/dev/null",
                             &out),
            1);
  events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["result"], -10);
  EXPECT_EQ(events.back()["missing"], Json::array({"--uid 0000000000000001"}));

  first.Stop();
  second.Stop();
  std::string text;
  ASSERT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " card inspect --json --state " +
                                 Quote(first.state()),
                             &text),
            0);
  EXPECT_EQ(Json::parse(text)["sectors_in_use"], 0) << text;  // the other card was left alone
}

// The single update ends with the dialog's box text and the line that says
// why and what to do next.
TEST(CliUpdate, TheLastLinesSayWhatHappenedAndWhatToDoNext) {
  std::string out;
  EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode running", &out), 1);
  EXPECT_NE(out.find("固件升级失败!\n结果 -10: 没有找到设备。插好声卡, 或先\"检测\"切换模式\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode running --json", &out),
            1);
  const std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "没有找到设备");
  EXPECT_TRUE(events.back()["uid"].is_null());
}

// "检测" from the command line: running cards served by other processes are
// switched, counted, and come back as the boot ROM; with nothing to switch the
// dialog's other message, and exit 0 either way.
TEST(CliDetect, SwitchesServedRunningCards) {
  std::string dir = test::TempDir("CliDetect.Served");
  std::vector<std::string> sockets = {dir + "/a.sock", dir + "/b.sock"};
  std::vector<int> pids;
  struct Stop {
    std::vector<int>* pids;
    ~Stop() {
      for (int pid : *pids) test::RunCommand("kill " + std::to_string(pid) + " 2>/dev/null", nullptr);
    }
  } stop{&pids};
  const char* identities[] = {"a", "b"};
  for (size_t i = 0; i < sockets.size(); ++i) {
    std::string pidText;
    ASSERT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " card serve --socket " +
                                   Quote(sockets[i]) + " --mode running --running-identity " +
                                   identities[i] + " --reenumerate-ms 50 >/dev/null 2>&1 & echo $!",
                               &pidText),
              0);
    pids.push_back(std::atoi(pidText.c_str()));
  }
  for (const auto& socket : sockets) {
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(socket));
  }
  std::string cards = " --card " + Quote(sockets[0]) + " --card " + Quote(sockets[1]);
  std::string out;
  ASSERT_EQ(Talvox("detect --json" + cards, &out), 0);
  EXPECT_EQ(Json::parse(out, nullptr, false), Json({{"count", 2}})) << out;

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Talvox("list --json" + cards, &out), 0);
  Json doc = Json::parse(out, nullptr, false);
  ASSERT_EQ(doc["hid"].size(), 2u) << out;
  for (const Json& hid : doc["hid"]) EXPECT_EQ(hid["mode"], "rom");

  EXPECT_EQ(Talvox("detect" + cards, &out), 0);
  EXPECT_EQ(out, "没有扫描到本工具可以支持的TALVOX设备!\n");
}

}  // namespace
}  // namespace talvox
