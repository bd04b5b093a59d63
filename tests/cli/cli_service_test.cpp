// `talvox backup`, `verify` and `restore` run as a technician would, against
// the in-process virtual card (its flash kept in a file between runs) and
// against a card served by another process; and the command line's one
// language: parser messages, --version, completion.
#include <gtest/gtest.h>
#include <zlib.h>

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

using test::Quote;
using test::Talvox;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr size_t kSector = 4096;
constexpr size_t kCapacity = 8u << 20;

// stdout and stderr together.
int TalvoxAll(const std::string& args, std::string* out) {
  return test::RunCommand(std::string(TALVOX_CLI_PATH) + " " + args + " 2>&1", out);
}

// The last JSON object of a --json run (each line is one).
Json LastJson(const std::string& out) {
  std::istringstream in(out);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return Json::parse(last, nullptr, false);
}

uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

class CliService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::TempDir(std::string("CliService.") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    flash_ = dir_ + "/flash.bin";
  }

  // The --sim card with its flash kept in flash_.
  std::string Sim(const std::string& mode = "") const {
    return " --sim --sim-flash " + Quote(flash_) + (mode.empty() ? "" : " --sim-mode " + mode);
  }

  // Updates the --sim card with the sample package; returns the sectors the
  // image covers.
  size_t UpdateSim() {
    std::string out;
    EXPECT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + Sim("flashloader"), &out), 0) << out;
    const std::vector<uint8_t> flash = test::ReadFileBytes(flash_);
    EXPECT_EQ(flash.size(), kCapacity);
    const uint32_t imageBytes = flash[0x1024] | flash[0x1025] << 8 | flash[0x1026] << 16 |
                                uint32_t{flash[0x1027]} << 24;
    return imageBytes / kSector;
  }

  std::string dir_;
  std::string flash_;
};

TEST_F(CliService, BackupOfASimulatedCardEqualsItsFlash) {
  const size_t sectors = UpdateSim();
  ASSERT_GE(sectors, 3u);
  const std::vector<uint8_t> flash = test::ReadFileBytes(flash_);
  const struct {
    const char* mode;  // "" : as the build decides (the boot ROM when it carries a flashloader)
    const char* all;
    size_t bytes;
  } cases[] = {
      {"", "", sectors * kSector},
      {"flashloader", "", sectors * kSector},
      {"", " --all", kCapacity},
      {"flashloader", " --all", kCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + c.all);
    const std::string out = dir_ + "/backup.bin";
    std::string text;
    ASSERT_EQ(Talvox("backup " + Quote(out) + c.all + Sim(c.mode) + " --json", &text), 0) << text;
    const std::vector<uint8_t> backup = test::ReadFileBytes(out);
    ASSERT_EQ(backup.size(), c.bytes);
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), flash.begin()));
    const Json last = LastJson(text);
    EXPECT_EQ(last["result"], 0);
    EXPECT_EQ(last["bytes"], c.bytes);
    EXPECT_EQ(last["crc32"], Hex32(Crc32(backup)));
    // Reading changed nothing on the card.
    EXPECT_TRUE(test::ReadFileBytes(flash_) == flash);
  }
}

TEST_F(CliService, VerifyTellsEqualFromDifferent) {
  const size_t sectors = UpdateSim();
  std::vector<uint8_t> flash = test::ReadFileBytes(flash_);
  std::string out;
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + Sim() + " --json", &out), 0) << out;
  Json last = LastJson(out);
  EXPECT_EQ(last["match"], true);
  EXPECT_TRUE(last["first_difference"].is_null());
  EXPECT_EQ(last["sectors"], sectors);

  // One byte of sector 5.
  flash[5 * kSector + 7] ^= 0x01;
  test::WriteFileBytes(flash_, flash);
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + Sim() + " --json", &out), 1) << out;
  last = LastJson(out);
  EXPECT_EQ(last["result"], 0);
  EXPECT_EQ(last["match"], false);
  EXPECT_EQ(last["first_difference"], 5 * kSector + 7);
  // Nothing was written: the difference is still there.
  EXPECT_TRUE(test::ReadFileBytes(flash_) == flash);
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + Sim(), &out), 1);
  EXPECT_NE(out.find("Flash与固件包不一致! 第一个不同的地址 0x00005007"), std::string::npos) << out;

  // A blank card differs at its first byte.
  fs::remove(flash_);
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + Sim() + " --json", &out), 1) << out;
  EXPECT_EQ(LastJson(out)["first_difference"], 0);
}

TEST_F(CliService, RestoreOfABackupUndoesAnUpdate) {
  // A card with an older firmware of ten sectors and no boot header.
  std::vector<uint8_t> original(kCapacity, 0xFF);
  for (size_t i = 0; i < 10 * kSector; ++i) original[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  test::WriteFileBytes(flash_, original);
  const std::string backup = dir_ + "/backup.bin";
  std::string out;
  ASSERT_EQ(Talvox("backup " + Quote(backup) + Sim("flashloader"), &out), 0) << out;
  ASSERT_EQ(test::ReadFileBytes(backup).size(), kCapacity);  // no header: the whole flash

  UpdateSim();
  const std::vector<uint8_t> updated = test::ReadFileBytes(flash_);
  ASSERT_FALSE(updated == original);
  // Without a boot header the image would leave a card that cannot start:
  // refused, the card untouched, unless asked for with --force.
  ASSERT_EQ(TalvoxAll("restore " + Quote(backup) + Sim(), &out), 1) << out;
  EXPECT_NE(out.find("没有有效的启动头"), std::string::npos) << out;
  EXPECT_NE(out.find("--force"), std::string::npos) << out;
  ASSERT_EQ(Talvox("restore " + Quote(backup) + Sim() + " --json", &out), 1) << out;
  EXPECT_NE(LastJson(out)["error"].get<std::string>().find("没有有效的启动头"), std::string::npos);
  EXPECT_TRUE(test::ReadFileBytes(flash_) == updated);

  ASSERT_EQ(Talvox("restore " + Quote(backup) + Sim() + " --force --json", &out), 0) << out;
  EXPECT_EQ(LastJson(out)["result"], 0);
  EXPECT_TRUE(test::ReadFileBytes(flash_) == original);
}

TEST_F(CliService, RestoreRefusesImagesThatDoNotFitOrAreNotWholeSectors) {
  UpdateSim();
  const std::vector<uint8_t> flash = test::ReadFileBytes(flash_);
  const struct {
    const char* name;
    size_t size;
    int exitCode;
    const char* text;
  } cases[] = {
      {"larger.bin", kCapacity + kSector, 1, "映像大于声卡的Flash"},
      {"ragged.bin", 3 * kSector + 10, 2, "请用 0xFF 把最后一个扇区补齐"},
      {"empty.bin", 0, 2, "映像文件是空的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ + "/" + c.name;
    test::WriteFileBytes(image, std::vector<uint8_t>(c.size, 0x5A));
    std::string out;
    // --force: these images have no boot header; their other fault is the one checked.
    EXPECT_EQ(TalvoxAll("restore " + Quote(image) + Sim() + " --force", &out), c.exitCode);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_TRUE(test::ReadFileBytes(flash_) == flash);
  }
  std::string out;
  test::WriteFileBytes(dir_ + "/larger.bin", std::vector<uint8_t>(kCapacity + kSector, 0x5A));
  EXPECT_EQ(Talvox("restore " + Quote(dir_ + "/larger.bin") + Sim() + " --force --json", &out), 1);
  EXPECT_EQ(LastJson(out)["result"], -12);
}

// Over the socket of a card served by another process, in flashloader mode so
// that builds without a flashloader run it too: an updated card's image goes
// in by restore, comes back out by backup, and verifies.
TEST_F(CliService, ServedCardIsRestoredBackedUpAndVerified) {
  const size_t sectors = UpdateSim();
  std::vector<uint8_t> image = test::ReadFileBytes(flash_);
  image.resize(sectors * kSector);
  const std::string imagePath = dir_ + "/image.bin";
  test::WriteFileBytes(imagePath, image);

  test::ServedCard card(dir_, "--mode flashloader --reenumerate-ms 50");
  ASSERT_TRUE(card.ready());
  std::string out;
  ASSERT_EQ(Talvox("restore " + Quote(imagePath) + card.option() + " --no-restart --json", &out), 0)
      << out;
  EXPECT_EQ(LastJson(out)["bytes"], image.size());

  const std::string backup = dir_ + "/backup.bin";
  ASSERT_EQ(Talvox("backup " + Quote(backup) + card.option() + " --no-restart --json", &out), 0)
      << out;
  EXPECT_TRUE(test::ReadFileBytes(backup) == image);
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + card.option() + " --json", &out), 0)
      << out;
  EXPECT_EQ(LastJson(out)["match"], true);
}

TEST_F(CliService, CardThatStopsAnsweringLeavesNoBackupFile) {
  test::ServedCard card(dir_, "--mode flashloader --fault no-answer@READ_FLASH#5");
  ASSERT_TRUE(card.ready());
  const std::string backup = dir_ + "/backup.bin";
  std::string out;
  EXPECT_EQ(TalvoxAll("backup " + Quote(backup) + card.option(), &out), 1);
  EXPECT_NE(out.find("Flash备份失败! (结果 -1)"), std::string::npos) << out;
  EXPECT_NE(out.find("未写出 " + backup), std::string::npos) << out;
  // Neither the file nor a temporary one.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string(), card.socket()) << "only the socket";
  }
  EXPECT_FALSE(fs::exists(backup));
}

// The flashloader this build downloads, run in the emulator instead of the
// card's built-in model: its READ_FLASH serves backup and verify, its erase
// and program serve restore.
TEST_F(CliService, ServiceToolsRunOnTheDownloadedFlashloader) {
  if (!TALVOX_CLI_HAS_EMULATOR || !TALVOX_HAS_FLASHLOADER) {
    GTEST_SKIP() << "no emulator or no flashloader in this build";
  }
  const std::string sim = Sim("rom") + " --sim-emulate --json";
  std::string out;
  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + sim, &out), 0) << out;
  const std::vector<uint8_t> updated = test::ReadFileBytes(flash_);
  const std::string backup = dir_ + "/backup.bin";
  ASSERT_EQ(Talvox("backup " + Quote(backup) + sim, &out), 0) << out;
  const std::vector<uint8_t> image = test::ReadFileBytes(backup);
  ASSERT_GT(image.size(), 2 * kSector);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), updated.begin()));
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + sim, &out), 0) << out;
  EXPECT_EQ(LastJson(out)["match"], true);

  // Sector 1 spoilt in the kept flash, then put right by restore.
  std::vector<uint8_t> spoilt = updated;
  spoilt[kSector + 5] ^= 0xFF;
  test::WriteFileBytes(flash_, spoilt);
  ASSERT_EQ(Talvox("verify " + Quote(TALVOX_SAMPLE_EKF) + sim, &out), 1) << out;
  EXPECT_EQ(LastJson(out)["first_difference"], kSector + 5);
  ASSERT_EQ(Talvox("restore " + Quote(backup) + sim, &out), 0) << out;
  EXPECT_TRUE(test::ReadFileBytes(flash_) == updated);
}

TEST(CliLanguage, ParserMessagesAreChinese) {
  const struct {
    const char* args;
    const char* text;
  } cases[] = {
      {"", "缺少子命令"},
      {"frobnicate", "无法识别的子命令: frobnicate"},
      {"package frob", "无法识别的子命令: frob"},
      {"update", "缺少必需的参数 PACKAGE"},
      {"backup", "缺少必需的参数 OUT"},
      {"update x.ekf --bogus", "无法识别的参数: --bogus"},
      {"verify a.ekf b.ekf", "无法识别的参数: b.ekf"},
      {"update x.ekf --sim-mode", "选项 --sim-mode 缺少值"},
      {"card serve --socket s --reenumerate-ms abc", "选项 --reenumerate-ms 的值无效: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(TalvoxAll(c.args, &out), 2);
    EXPECT_EQ(out, std::string("错误: ") + c.text + "\n用 --help 查看用法\n");
    // The same text in the one JSON object of a script (--json right after
    // the command, so that no option takes it for its value).
    std::string args = c.args;
    if (args.empty()) continue;
    const size_t space = args.find(' ');
    args.insert(space == std::string::npos ? args.size() : space, " --json");
    EXPECT_EQ(Talvox(args, &out), 2);
    EXPECT_EQ(Json::parse(out, nullptr, false), Json({{"error", c.text}, {"exit_code", 2}}));
  }
}

TEST(CliLanguage, PackageMessagesOnOneLineAndOneExitCodePerKind) {
  std::string dir = test::TempDir("CliLanguage.Package");
  std::string out;
  // An unopenable package is a file error in `update` as in `package check`.
  EXPECT_EQ(TalvoxAll("update " + Quote(dir + "/missing.ekf") + " --sim", &out), 2);
  EXPECT_EQ(out.rfind("错误: 无法打开固件！ [" + dir + "/missing.ekf] (", 0), 0u) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
  EXPECT_EQ(Talvox("update " + Quote(dir + "/missing.ekf") + " --sim --json", &out), 2);
  EXPECT_EQ(LastJson(out)["error"].get<std::string>().rfind(
                "无法打开固件！\n\n[" + dir + "/missing.ekf]\n\n", 0),
            0u);
  EXPECT_EQ(Talvox("verify " + Quote(dir + "/missing.ekf") + " --sim", &out), 2);
  EXPECT_EQ(Talvox("package check " + Quote(dir + "/missing.ekf"), &out), 2);
}

TEST(CliLanguage, VersionNamesTheEmbeddedFlashloader) {
  std::string out;
  ASSERT_EQ(Talvox("--version", &out), 0);
  EXPECT_EQ(out.rfind("talvox 1.0.0\nFlashloader: ", 0), 0u) << out;
  if (TALVOX_HAS_FLASHLOADER) {
    EXPECT_EQ(out.find("Flashloader: 无"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("Flashloader: 无"), std::string::npos) << out;
  }
}

// The completion script as `cmake --install` puts it, sourced into bash and
// asked as bash asks it.
TEST(CliLanguage, InstalledBashCompletionKnowsCommandsAndOptions) {
  std::string dir = test::TempDir("CliLanguage.Completion");
  const std::string build = fs::path(TALVOX_SAMPLE_EKF).parent_path().parent_path().string();
  std::string out;
  // The runtime component only: the udev rules go to the system's folder.
  ASSERT_EQ(test::RunCommand("cmake --install " + Quote(build) + " --prefix " + Quote(dir) +
                                 " --component runtime >/dev/null 2>&1",
                             &out),
            0);
  const std::string script = dir + "/share/bash-completion/completions/talvox";
  ASSERT_TRUE(fs::exists(script));
  ASSERT_TRUE(fs::exists(dir + "/bin/talvox"));
  auto complete = [&](const std::string& words) {
    std::string result;
    const std::string command =
        "bash -c 'source " + script + "; COMP_WORDS=(" + dir + "/bin/talvox " + words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _talvox; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
    test::RunCommand(command, &result);
    return result;
  };
  EXPECT_EQ(complete("ba"), "backup\n");
  EXPECT_EQ(complete("re"), "restore\n");
  const std::string options = complete("backup --");
  for (const char* option : {"--all\n", "--no-restart\n", "--sim-flash\n", "--card\n", "--json\n"}) {
    EXPECT_NE(options.find(option), std::string::npos) << options;
  }
  EXPECT_EQ(complete("update x.ekf --sim-mode \"\""), "rom\nflashloader\nrunning\n");
  EXPECT_EQ(complete("package c"), "check\n");
}

}  // namespace
}  // namespace talvox
