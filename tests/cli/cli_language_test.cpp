// What the command line says as a user and a script read it: every --help
// and the manual page without the parser's English labels, system reasons in
// Chinese (the system's own text kept in JSON), one JSON shape for errors,
// the report trace of -v, the summary that ends an update and the
// flashloader named by --version as the records name it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/served_card.h"

namespace talvox::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Every command path of the tree, as the completion knows it ("", "package",
// "package check", "card serve", ...).
std::vector<std::string> CommandPaths() {
  std::vector<std::string> paths{""};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string words;
    EXPECT_EQ(Talvox("__complete " + paths[i], &words), 0);
    for (const std::string& word : Lines(words)) {
      if (word.empty() || word[0] == '-' || word[0] == '@') continue;
      paths.push_back(paths[i].empty() ? word : paths[i] + " " + word);
    }
  }
  return paths;
}

// The labels, type names and notes CLI11 prints in English when a program
// does not give its own.
const char* const kParserEnglish[] = {
    "Usage",     "Options",  "OPTIONS",     "Positionals",   "Subcommands", "SUBCOMMAND",
    "REQUIRED",  "TEXT",     "INT",         "UINT",          "FLOAT",       "BOOLEAN",
    "ENUM",      "Env:",     "Needs:",      "Excludes:",     "Print this help", "Display program version",
    "Exactly 1", "At least", "At most",     "[Option group",
};

TEST(CliLanguage, EveryHelpAndTheManualHaveNoEnglishLabels) {
  const std::vector<std::string> paths = CommandPaths();
  ASSERT_GE(paths.size(), 20u);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const std::string& path : paths) {
    std::string help;
    ASSERT_EQ(Talvox(path + " --help", &help), 0) << path;
    EXPECT_NE(help.find("用法: "), std::string::npos) << path;
    texts.push_back({path + " --help", help});
  }
  std::string page;
  ASSERT_EQ(Talvox("__man", &page), 0);
  texts.push_back({"__man", page});
  std::string version;
  ASSERT_EQ(Talvox("--version", &version), 0);
  texts.push_back({"--version", version});
  for (const auto& [what, text] : texts) {
    for (const char* english : kParserEnglish) {
      // Whole words only: "INT" inside "PRINT" or a metavariable is not the label.
      const std::regex word(std::string("(^|[^A-Za-z_])") + std::regex_replace(english, std::regex(R"([\[\]])"), R"(\$&)") +
                            "($|[^A-Za-z_])");
      EXPECT_FALSE(std::regex_search(text, word)) << what << ": \"" << english << "\"\n" << text;
    }
  }
}

// The manual page has the sections a reader of man pages looks for.
TEST(CliLanguage, ManualHasExitStatusEnvironmentFilesAndExamples) {
  std::string page;
  ASSERT_EQ(Talvox("__man", &page), 0);
  for (const char* section : {".SH 退出码", ".SH 环境变量", ".SH 文件", ".SH 示例"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  for (const char* name : {"TALVOX_VIRTUAL_CARDS", "TALVOX_RESULT_LOG", "TALVOX_TRUSTED_KEYS",
                           "results.jsonl", "talvox update"}) {
    EXPECT_NE(page.find(name), std::string::npos) << name;
  }
}

TEST(CliLanguage, SystemReasonsAreChineseAndJsonKeepsTheSystemsText) {
  const std::string dir = TempDir("CliLanguage.Reasons");
  std::string out;
  EXPECT_EQ(Talvox("package check " + Quote(dir + "/missing.ekf"), &out, true), 2);
  EXPECT_NE(out.find("文件不存在"), std::string::npos) << out;
  EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
  EXPECT_EQ(Talvox("package check --json " + Quote(dir + "/missing.ekf"), &out), 2);
  const Json doc = Json::parse(out, nullptr, false);
  EXPECT_EQ(doc["io_error"], "文件不存在") << out;
  EXPECT_EQ(doc["io_error_system"], "errno 2: No such file or directory") << out;
  EXPECT_EQ(Talvox("update --json " + Quote(dir + "/missing.ekf") + " --sim", &out), 2);
  EXPECT_EQ(JsonLines(out).back()["io_error_system"], "errno 2: No such file or directory") << out;
  // A folder where a package should be, and the reader of other inputs.
  EXPECT_EQ(Talvox("update " + Quote(dir) + " --sim", &out, true), 2);
  EXPECT_NE(out.find("是一个目录"), std::string::npos) << out;
  EXPECT_EQ(Talvox("czip pack " + Quote(TALVOX_SAMPLE_EKF) + " -o " + Quote(dir + "/no-folder/x"), &out, true), 2);
  EXPECT_NE(out.find("(没有那个文件或目录)"), std::string::npos) << out;
}

TEST(CliLanguage, CardInspectAndHistorySpeakChinese) {
  const std::string dir = TempDir("CliLanguage.Inspect");
  std::string out;
  ASSERT_EQ(Talvox("card inspect --state " + Quote(dir + "/new.state"), &out, true), 0) << out;
  for (const char* word : {"状态文件", "使用中的扇区", "状态寄存器", "熔丝", "可从Flash启动 否", "上电模式"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << out;
  }
  for (const char* word : {"bootable", "sectors in use", "power-on", "bytes"}) {
    EXPECT_EQ(out.find(word), std::string::npos) << word << "\n" << out;
  }
  EXPECT_EQ(Talvox("card serve --socket " + Quote(dir + "/s") + " --fault frob", &out, true), 2);
  EXPECT_NE(out.find("未知的故障类型"), std::string::npos) << out;
  // A record of each failure class, read back by history.
  const std::string log = dir + "/results.jsonl";
  {
    std::ofstream records(log);
    records << R"({"time":"2026-12-16T06:00:00.000Z","port":"1-1","result":-1,"result_text":"传输失败","class":"transient"})" "\n"
            << R"({"time":"2026-12-16T06:01:00.000Z","port":"1-1","result":-1,"result_text":"Flash无法使用","class":"card"})" "\n";
  }
  ASSERT_EQ(Talvox("history --log " + Quote(log), &out, true), 0) << out;
  EXPECT_NE(out.find("暂时 (可重试) 1"), std::string::npos) << out;
  EXPECT_NE(out.find("声卡故障 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("transient"), std::string::npos) << out;
}

// Every command's JSON error is one line {"error": ..., "exit_code": N, ...}
// with N the process's exit code; job commands add "result": null.
TEST(CliJson, OneErrorShapeOnOneLine) {
  const std::string dir = TempDir("CliJson.Errors");
  fs::create_directories(dir + "/folder");
  const struct {
    std::string args;
    int exitCode;
    bool job;
  } cases[] = {
      {"package check " + Quote(dir + "/missing.ekf"), 2, false},
      {"package info " + Quote(dir + "/missing.ekf"), 2, false},
      {"czip unpack " + Quote(dir + "/missing.czip") + " -o " + Quote(dir + "/x"), 2, false},
      {"package verify " + Quote(dir + "/missing.ekf"), 2, false},
      {"update " + Quote(dir + "/missing.ekf") + " --sim", 2, true},
      {"update " + Quote(TALVOX_SAMPLE_EKF) + " --sim-flash " + Quote(dir + "/f"), 2, true},
      {"backup " + Quote(dir + "/folder") + " --sim", 2, true},
      {"restore " + Quote(dir + "/missing.bin") + " --sim", 2, true},
      {"verify " + Quote(dir + "/missing.ekf") + " --sim", 2, true},
      {"list --card " + Quote(dir + "/none.sock") + " --sim --sim-mode frob", 2, false},
      {"history --since yesterday", 2, false},
      {"history --log " + Quote(dir + "/missing.jsonl"), 2, false},
      {"card inspect --state " + Quote(dir + "/folder"), 2, false},
      {"update", 2, false},  // the parser's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Talvox(c.args + " --json", &out), c.exitCode) << out;
    const std::vector<Json> lines = JsonLines(out);
    ASSERT_FALSE(lines.empty()) << out;
    const Json& last = lines.back();
    EXPECT_TRUE(last["error"].is_string()) << out;
    EXPECT_EQ(last["exit_code"], c.exitCode) << out;
    if (c.job) {
      EXPECT_TRUE(last.contains("result") && last["result"].is_null()) << out;
    }
  }
}

// -v: each report on stderr, with its direction, report id, length and
// bytes; stdout is what it is without -v.
TEST(CliVerbose, EveryJobCommandTracesItsReports) {
  const std::string dir = TempDir("CliVerbose.Trace");
  const std::string flash = dir + "/flash.bin";
  const std::string sim = " --sim --sim-mode flashloader --sim-flash " + Quote(flash);
  const std::string commands[] = {
      "update " + Quote(TALVOX_SAMPLE_EKF),
      "backup " + Quote(dir + "/backup.bin"),
      "verify " + Quote(TALVOX_SAMPLE_EKF),
      "restore " + Quote(dir + "/backup.bin"),
  };
  const std::regex sent(R"(\[ *[0-9]+\.[0-9] ms\] 发送 报告 1, 1025 字节: [0-9A-F]{2}( [0-9A-F]{2})*)");
  const std::regex received(R"(\[ *[0-9]+\.[0-9] ms\] 接收 报告 [34], 65 字节: )");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::string out, traced;
    ASSERT_EQ(RunCommand(std::string(TALVOX_CLI_PATH) + " " + command + sim + " --json -v 2>" +
                             Quote(dir + "/stderr.txt"),
                         &out),
              0)
        << out;
    for (const Json& line : JsonLines(out)) EXPECT_FALSE(line.contains("trace")) << line;
    ASSERT_EQ(RunCommand("cat " + Quote(dir + "/stderr.txt"), &traced), 0);
    EXPECT_TRUE(std::regex_search(traced, sent)) << traced.substr(0, 400);
    EXPECT_TRUE(std::regex_search(traced, received)) << traced.substr(0, 400);
    std::string quiet;
    ASSERT_EQ(RunCommand(std::string(TALVOX_CLI_PATH) + " " + command + sim + " 2>&1", &quiet), 0);
    EXPECT_EQ(quiet.find(" 发送 报告"), std::string::npos) << quiet;
  }
}

// An update ends with what it did: sectors written and verified, the rest of
// the flash left alone, bytes, time and rate; the same in the JSON.
TEST(CliUpdate, EndsWithASummaryOfTheFlash) {
  const std::string dir = TempDir("CliUpdate.Summary");
  const std::string sim = " --sim --sim-mode flashloader --sim-flash " + Quote(dir + "/flash.bin");
  std::string out;
  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + sim + " --json", &out), 0) << out;
  const Json summary = JsonLines(out).back()["summary"];
  ASSERT_TRUE(summary.is_object()) << out;
  const uint64_t sectors = summary["sectors_written"];
  EXPECT_GT(sectors, 2u);
  EXPECT_EQ(summary["sectors_verified"], sectors);
  EXPECT_EQ(summary["bytes"], sectors * 4096);
  // The virtual card's flash of 8 MiB.
  EXPECT_EQ(sectors + summary["sectors_untouched"].get<uint64_t>(), 8u * 1024 * 1024 / 4096) << summary;
  EXPECT_GT(summary["kib_per_s"].get<double>(), 0) << summary;
  // verify reads back the same sectors.
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + sim + " --json", &out), 0) << out;
  EXPECT_EQ(JsonLines(out).back()["sectors"], sectors);

  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + sim, &out), 0) << out;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "固件升级成功!");
  EXPECT_EQ(lines[lines.size() - 2].rfind("结果 0: ", 0), 0u) << lines[lines.size() - 2];
  const std::regex line("写入 " + std::to_string(sectors) + " 个扇区 \\(" + std::to_string(sectors * 4096) +
                        " 字节, 其中 [0-9]+ 个空白扇区只擦除\\), 校验 " + std::to_string(sectors) +
                        " 个扇区, 其余 [0-9]+ 个扇区未改动; 用时 [0-9.]+ 秒, [0-9.]+ KiB/s");
  EXPECT_TRUE(std::regex_match(lines.back(), line)) << lines.back();
}

// --version names the flashloader by the check value that every record of
// the factory line carries.
TEST(CliVersion, NamesTheFlashloaderAsTheRecordsDo) {
  const std::string dir = TempDir("CliVersion.Flashloader");
  ServedCard card(dir, "--mode rom");
  ASSERT_TRUE(card.ready());
  const std::string log = dir + "/results.jsonl";
  std::string out;
  Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --all" + card.option() + " --json --log " + Quote(log), &out);
  std::string records;
  ASSERT_EQ(RunCommand("cat " + Quote(log), &records), 0);
  const Json record = Json::parse(Lines(records).at(0), nullptr, false);
  const std::string flashloader = record.value("flashloader", "");
  std::string version;
  ASSERT_EQ(Talvox("--version", &version), 0);
  std::smatch check;
  if (!std::regex_search(flashloader, check, std::regex("crc32 [0-9A-F]{8}"))) {
    EXPECT_EQ(flashloader, "none");
    EXPECT_NE(version.find("Flashloader: 无"), std::string::npos) << version;
    return;
  }
  EXPECT_NE(version.find("(校验值 " + check.str() + ")"), std::string::npos) << version << flashloader;
}

TEST(CliCompletion, OffersWordsNotFilesForWordOptions) {
  const struct {
    const char* words;
    std::vector<std::string> expected;
  } cases[] = {
      {"history --result", {"passed", "failed", "transient", "card", "package"}},
      {"card serve --rom-state", {"serial-download", "after-flash-boot", "watchdog-running", "watchdogs-locked", "after-firmware-switch"}},
      {"update x.ekf --sim-mode", {"rom", "flashloader", "running"}},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(Talvox(std::string("__complete ") + c.words, &out), 0);
    EXPECT_EQ(Lines(out), c.expected) << c.words;
  }
  std::string out;
  ASSERT_EQ(Talvox("__complete history --log", &out), 0);
  EXPECT_EQ(out, "@files\n");
}

}  // namespace
}  // namespace talvox::test

namespace talvox::test {
namespace {

// The refusal to guess between cards names the option that chooses each one,
// and that option, copied as it stands, chooses it.
TEST(CliUpdate, SeveralCardsRefusalNamesOptionsThatWork) {
  const std::string dir = TempDir("CliUpdate.Several");
  ServedCard cards(dir, "--mode flashloader", "card.sock", 2);
  ASSERT_TRUE(cards.ready());
  const std::string environment =
      "TALVOX_VIRTUAL_CARDS=" + Quote(cards.socket(1) + ":" + cards.socket(2)) + " ";
  std::string out;
  ASSERT_EQ(RunCommand(environment + TALVOX_CLI_PATH + " update " + Quote(TALVOX_SAMPLE_EKF) + " 2>&1", &out), 2)
      << out;
  std::smatch chosen;
  ASSERT_TRUE(std::regex_search(out, chosen, std::regex("\\n  --port (\\S+)"))) << out;
  ASSERT_EQ(RunCommand(environment + TALVOX_CLI_PATH + " update " + Quote(TALVOX_SAMPLE_EKF) + " --port " +
                           Quote(chosen[1].str()) + " 2>&1",
                       &out),
            0)
      << out;
}

}  // namespace
}  // namespace talvox::test
