// talvox.exe under Wine as a user runs it: cards served by `talvox.exe card
// serve --pipe` in other processes, updates from both modes, faults on the
// wire, "检测", the listing of Wine's own HID devices, and the console output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/wide_win32.h"
#include "engine/flash_image.h"
#include "package/package.h"
#include "support/test_support.h"
#include "win32/child_process.h"

namespace talvox {
namespace {

using Json = nlohmann::json;
using test::ChildProcess;
using test::RunTalvox;
using test::WindowsPath;

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }
std::wstring Quote(const std::string& hostPath) { return Quote(WindowsPath(hostPath)); }

std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_object()) lines.push_back(doc);
  }
  return lines;
}

std::vector<std::string> LogLines(const std::vector<Json>& events) {
  std::vector<std::string> lines;
  for (const Json& e : events) {
    if (e.value("event", "") == "log") lines.push_back(e["text"]);
  }
  return lines;
}

// A pipe name no other test (or test process) uses.
std::wstring UniquePipe(const std::string& name) {
  return L"\\\\.\\pipe\\talvox-test-" + win32::Widen(name) + L"-" +
         std::to_wstring(GetCurrentProcessId());
}

// One card served by another talvox.exe process for the length of a test.
class ServedCard {
 public:
  ServedCard(const std::string& name, const std::wstring& options) {
    dir_ = test::TempDir("Win32Exe." + name);
    state_ = dir_ + "/card.state";
    pipe_ = UniquePipe(name);
    started_ = server_.Start(Quote(test::TalvoxExe()) + L" card serve --pipe " + pipe_ +
                             L" --state " + Quote(state_) + L" " + options) &&
               server_.WaitForOutput("ready on", 20000);
  }
  // Stops the server as a user would (Ctrl+C), which saves the state.
  int Stop() {
    if (!server_.SendCtrlC()) return -2;
    return server_.Wait(20000);
  }
  // The card's whole flash, read back from its state file.
  std::vector<uint8_t> ExportFlash() {
    std::string out;
    std::string image = dir_ + "/flash.bin";
    int code = RunTalvox(L"card inspect --state " + Quote(state_) + L" --export-flash " +
                             Quote(image),
                         &out);
    EXPECT_EQ(code, 0) << out;
    return test::ReadFileBytes(image);
  }
  bool started() const { return started_; }
  const std::wstring& pipe() const { return pipe_; }
  const std::string& serverOutput() const { return server_.output(); }

 private:
  std::string dir_;
  std::string state_;
  std::wstring pipe_;
  ChildProcess server_;
  bool started_ = false;
};

// The image an update of the sample package writes to an 8 MB flash.
std::vector<uint8_t> ExpectedImage() {
  LoadOutcome loaded = LoadPackageFile(TALVOX_SAMPLE_EKF);
  EXPECT_TRUE(loaded.package);
  FlashImage image;
  EXPECT_EQ(BuildFlashImage(loaded.package.get(), 8u << 20, &image), 0);
  image.buffer.resize(image.capacity);
  return image.buffer;
}

int Update(const std::wstring& pipe, std::vector<Json>* events) {
  std::string out;
  int code = RunTalvox(L"update " + Quote(std::string(TALVOX_SAMPLE_EKF)) + L" --card " + pipe +
                           L" --json",
                       &out);
  *events = JsonLines(out);
  EXPECT_FALSE(events->empty()) << out;
  return code;
}

TEST(Win32Exe, UpdateFromFlashloaderModeOverAPipe) {
  ServedCard card("Flashloader", L"--mode flashloader");
  ASSERT_TRUE(card.started()) << card.serverOutput();
  std::vector<Json> events;
  EXPECT_EQ(Update(card.pipe(), &events), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(events.back()["message"], "固件升级成功!");
  EXPECT_EQ(LogLines(events), (std::vector<std::string>{"Flash ID = 0x16EF", "Flash容量 : 8 M字节",
                                                        "写入SPI NorFlash", "重启设备!"}));
  ASSERT_EQ(card.Stop(), 0) << card.serverOutput();
  EXPECT_NE(card.serverOutput().find("talvox card: stopped"), std::string::npos);
  EXPECT_EQ(card.ExportFlash(), ExpectedImage());
}

TEST(Win32Exe, UpdateFromBootRomModeRunsTheBootRomStage) {
  ServedCard card("Rom", L"--mode rom");
  ASSERT_TRUE(card.started()) << card.serverOutput();
  std::vector<Json> events;
  int code = Update(card.pipe(), &events);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> log = LogLines(events);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "切换MCU的USB状态");
  if (!TALVOX_HAS_FLASHLOADER) {
    EXPECT_EQ(events.back()["result"], -1);
    return;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.back()["result"], 0);
  ASSERT_EQ(card.Stop(), 0) << card.serverOutput();
  EXPECT_EQ(card.ExportFlash(), ExpectedImage());
}

// Faults on the wire end as they do over any other transport: the overlapped
// waits and cancels of the pipe channel decide the result. A short report
// reaches the engine zero-filled to 65 bytes, as hid.dll hands it over: a
// read-back that lost a byte is written again, a security report that lost
// one fails.
TEST(Win32Exe, FaultsEndWithTheirResult) {
  struct Case {
    const char* name;
    std::wstring options;
    int result;
  };
  const Case cases[] = {
      {"AnswerNeverComes", L"--mode flashloader --fault no-answer@READ_FLASH_ID", -1},
      {"ShortReport", L"--mode flashloader --fault short@READ_FLASH#3", 0},
      {"ShortSecurityReport", L"--mode rom --fault short@SKIP_DCD_HEADER", -1},
      {"WrongReportId", L"--mode flashloader --fault wrong-id@ERASE_SECTOR#4", -1},
      {"HabClosed", L"--mode flashloader --fault hab-closed@READ_FLASH_ID", -1},
      {"UnplugWhileWriting", L"--mode flashloader --fault unplug@40", -1},
      {"FlashloaderVerifyFails", L"--mode flashloader --fault stuck-bits@0x4000", 0x5AA5},
      {"SectorVerifiesAtAttempt3", L"--mode flashloader --fault bad-sector@0x3000:3", 0},
      {"RomStatusNeverComes", L"--mode rom --fault no-answer@ERROR_STATUS", -1},
  };
  for (const Case& c : cases) {
    ServedCard card(c.name, c.options);
    ASSERT_TRUE(card.started()) << c.name << card.serverOutput();
    std::vector<Json> events;
    int code = Update(card.pipe(), &events);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back()["result"], c.result) << c.name;
    EXPECT_EQ(code, c.result == 0 ? 0 : 1) << c.name;
  }
}

TEST(Win32Exe, DetectSwitchesTwoRunningCardsIntoTheBootRom) {
  ServedCard a("DetectA", L"--mode running --running-identity a --reenumerate-ms 100");
  ServedCard b("DetectB", L"--mode running --running-identity b --reenumerate-ms 100");
  ASSERT_TRUE(a.started() && b.started());
  std::wstring cards = L"TALVOX_VIRTUAL_CARDS=" + a.pipe() + L";" + b.pipe();
  std::string out;
  EXPECT_EQ(RunTalvox(L"detect --json", &out, {cards}), 0) << out;
  EXPECT_EQ(Json::parse(out, nullptr, false), Json({{"count", 2}})) << out;

  // Both come back as the boot ROM and are listed as cards in that mode.
  Sleep(500);
  ASSERT_EQ(RunTalvox(L"list --json", &out, {cards}), 0);
  Json doc = Json::parse(out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << out;
  int roms = 0;
  for (const Json& hid : doc["hid"]) roms += hid["card"] == true && hid["mode"] == "rom";
  EXPECT_EQ(roms, 2) << out;

  // Nothing left to switch: the dialog's other message.
  EXPECT_EQ(RunTalvox(L"detect", &out, {cards}), 0);
  EXPECT_EQ(out, "没有扫描到本工具可以支持的TALVOX设备!\r\n");
}

// The factory line over pipes: three cards from one server, the second one's
// flash never verifies; the other two pass, every job leaves a whole record
// (and goes to the Event Log, which Wine keeps), history reads them back.
TEST(Win32Exe, AllUpdatesEveryCardAndRecordsEachJob) {
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build cannot update a card in boot-ROM mode";
  const std::string dir = test::TempDir("Win32Exe.All");
  const std::wstring pipe = UniquePipe("All");
  ChildProcess server;
  ASSERT_TRUE(server.Start(Quote(test::TalvoxExe()) + L" card serve --pipe " + pipe +
                           L" --count 3 --mode rom --fault 2=bad-sector@0x3000"));
  ASSERT_TRUE(server.WaitForOutput("ready on " + win32::Narrow(pipe) + "-3", 20000))
      << server.output();
  const std::string log = dir + "/results.jsonl";
  std::wstring cards;
  for (int k = 1; k <= 3; ++k) cards += L" --card " + pipe + L"-" + std::to_wstring(k);
  std::string out;
  EXPECT_EQ(RunTalvox(L"update " + Quote(std::string(TALVOX_SAMPLE_EKF)) + L" --all" + cards +
                          L" --log " + Quote(log) + L" --station w1 --json",
                      &out),
            1)
      << out;
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty()) << out;
  EXPECT_EQ(events.back()["passed"], 2) << out;
  EXPECT_EQ(events.back()["failed"], 1) << out;
  for (const Json& e : events) {
    if (e.value("event", "") != "result") continue;
    const bool bad = e["port"] == win32::Narrow(pipe) + "-2";
    EXPECT_EQ(e["result"], bad ? -1 : 0) << e.dump();
    EXPECT_EQ(e["class"], bad ? Json("card") : Json(nullptr)) << e.dump();
  }
  std::ifstream in(log);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
    ++records;
  }
  EXPECT_EQ(records, 3);
  ASSERT_EQ(RunTalvox(L"history --json --log " + Quote(log), &out), 0) << out;
  const Json summary = Json::parse(out, nullptr, false);
  EXPECT_EQ(summary["records"], 3) << out;
  EXPECT_EQ(summary["failed"], 1) << out;
  ASSERT_TRUE(server.SendCtrlC());
  EXPECT_EQ(server.Wait(20000), 0) << server.output();
}

// Wine shows HID devices of its own (a mouse and a keyboard, vendor 0x845E):
// listed, opened, and not taken for a card.
TEST(Win32Exe, ListShowsWinesHidDevicesAsNotCards) {
  std::string out;
  ASSERT_EQ(RunTalvox(L"list --json", &out), 0) << out;
  Json doc = Json::parse(out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << out;
  EXPECT_EQ(doc["backend"], "win32");
  for (const Json& hid : doc["hid"]) EXPECT_EQ(hid["card"], false) << hid.dump();

  std::vector<Json> events;
  ASSERT_EQ(RunTalvox(L"update " + Quote(std::string(TALVOX_SAMPLE_EKF)) + L" --json", &out), 1);
  events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["result"], -10);
}

// Redirected output is UTF-8 (a console gets UTF-16 through WriteConsoleW),
// and arguments with Chinese characters reach the tool intact.
TEST(Win32Exe, ChineseTextAndPathsSurviveTheConsole) {
  // The test's own files go through wide paths, so that it does not depend
  // on the code page it runs under.
  namespace fs = std::filesystem;
  std::string dir = test::TempDir("Win32Exe.Chinese") + "/中文";
  fs::create_directories(fs::u8path(dir));
  std::string package = dir + "/固件 包.ekf";
  {
    std::vector<uint8_t> bytes = test::ReadFileBytes(TALVOX_SAMPLE_EKF);
    std::ofstream file(fs::u8path(package), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string out;
  ASSERT_EQ(RunTalvox(L"package check " + Quote(package), &out), 0) << out;
  std::string missing;
  EXPECT_EQ(RunTalvox(L"package check " + Quote(WindowsPath(dir + "/没有.ekf")), &missing), 2);
  EXPECT_NE(missing.find("无法打开固件！"), std::string::npos) << missing;
  EXPECT_NE(missing.find("[没有.ekf]"), std::string::npos) << missing;
}

}  // namespace
}  // namespace talvox
