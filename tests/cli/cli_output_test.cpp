// What the command line prints, and to whom: a reader that leaves early does
// not end a job, file names that are not UTF-8 do not end --json, and
// strings a device reports reach the terminal harmless.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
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

// How the reader of talvox's stdout goes away.
enum class Reader { GoneBeforeStart, LeavesAfterFourLines };

// Runs talvox with `args` (stderr to /dev/null) writing into a pipe whose
// reader leaves as `reader` says, as `talvox ... | head -n 4` does. Returns
// the exit code, or 128 + the signal that ended it.
int TalvoxIntoLeavingReader(const std::vector<std::string>& args, Reader reader) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  if (reader == Reader::GoneBeforeStart) close(fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts a pipeline's programs
    if (reader == Reader::LeavesAfterFourLines) close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(TALVOX_CLI_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TALVOX_CLI_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (reader == Reader::LeavesAfterFourLines) {
    int lines = 0;
    char c;
    while (lines < 4 && read(fds[0], &c, 1) == 1) lines += c == '\n';
    close(fds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The flash a --sim update leaves: configuration block, IVT and the sample
// firmware, so that the card starts from it.
void ExpectUpdatedFlash(const std::string& flash) {
  ASSERT_TRUE(fs::exists(flash));
  const std::vector<uint8_t> bytes = test::ReadFileBytes(flash);
  ASSERT_EQ(bytes.size(), 8u << 20);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "FCFB");
  EXPECT_EQ(bytes[0x1000], 0xD1);
  const std::vector<uint8_t> firmware = test::ReadFileBytes(
      (fs::path(TALVOX_SAMPLE_EKF).parent_path() / "sample_firmware.bin").string());
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), bytes.begin() + 0x2000));
}

// `talvox update PKG --json | head -n 4`: the job runs to its end whatever
// becomes of its output, and the exit code is the job's.
TEST(CliOutput, JobsOutliveTheirReader) {
  const std::string dir = test::TempDir("CliOutput.Reader");
  for (Reader reader : {Reader::GoneBeforeStart, Reader::LeavesAfterFourLines}) {
    for (const char* format : {"--json", ""}) {
      SCOPED_TRACE(std::string(format) + (reader == Reader::GoneBeforeStart ? " gone" : " leaves"));
      const std::string flash = dir + "/flash.bin";
      fs::remove(flash);
      std::vector<std::string> args{"update",      TALVOX_SAMPLE_EKF, "--sim",
                                    "--sim-mode",  "flashloader",     "--sim-flash", flash};
      if (*format) args.push_back(format);
      EXPECT_EQ(TalvoxIntoLeavingReader(args, reader), 0);
      ExpectUpdatedFlash(flash);

      const std::string backup = dir + "/backup.bin";
      fs::remove(backup);
      args = {"backup", backup, "--sim", "--sim-mode", "flashloader", "--sim-flash", flash};
      if (*format) args.push_back(format);
      EXPECT_EQ(TalvoxIntoLeavingReader(args, reader), 0);
      ASSERT_TRUE(fs::exists(backup));
      EXPECT_GT(fs::file_size(backup), 2u * 4096);
    }
  }
}

// A Linux file name is any bytes; --json replaces what is not UTF-8 and
// still ends with its last object.
TEST(CliOutput, JsonCarriesFileNamesThatAreNotUtf8) {
  const std::string dir = test::TempDir("CliOutput.Names");
  const std::string name = dir + "/\xff\xfe" "backup.bin";
  const std::string flash = dir + "/flash.bin";
  std::string out;
  ASSERT_EQ(Talvox("update " + Quote(TALVOX_SAMPLE_EKF) + " --sim --sim-mode flashloader --sim-flash " +
                       Quote(flash),
                   &out),
            0)
      << out;

  const struct {
    std::string args;
    int exitCode;
    const char* key;  // in the last object
  } cases[] = {
      {"backup " + Quote(name) + " --sim --sim-mode flashloader --sim-flash " + Quote(flash), 0,
       "output"},
      {"update " + Quote(dir + "/\xff.ekf") + " --sim", 2, "error"},
      {"restore " + Quote(dir + "/\xff.bin") + " --sim", 2, "error"},
      {"card inspect --state " + Quote(dir + "/new.state") + " --export-flash " + Quote(dir + "/\xff.bin"), 0,
       "exported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Talvox(c.args + " --json", &out), c.exitCode) << out;
    // One object per line; `card inspect` prints one object over several.
    const size_t lastObject = out.rfind("\n{");
    const Json doc =
        Json::parse(lastObject == std::string::npos ? out : out.substr(lastObject + 1), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    ASSERT_TRUE(doc.contains(c.key)) << out;
    EXPECT_NE(doc[c.key].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << out;
  }
  EXPECT_TRUE(fs::exists(name));
}

// A card's path (and its strings) come from outside: a hostile name with
// terminal escape sequences is shown escaped by `talvox list`.
TEST(CliOutput, ListShowsDeviceStringsEscaped) {
  const std::string dir = test::TempDir("CliOutput.List");
  const std::string name = "card\x1b]0;owned\x07\x1b[2J\x9b" "1m.sock";
  test::ServedCard card(dir, "--mode flashloader", name);
  ASSERT_TRUE(card.ready());
  const std::string hostile = dir + "/" + name;
  std::string out;
  EXPECT_EQ(Talvox("list --card " + Quote(hostile), &out), 0) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("card\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << out;

  // --json keeps the exact string, as JSON escapes it.
  EXPECT_EQ(Talvox("list --card " + Quote(hostile) + " --json", &out), 0) << out;
  const Json doc = Json::parse(out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << out;
  bool found = false;
  for (const Json& item : doc["hid"]) {
    found = found || item["path"].get<std::string>().find("card\x1b]0;owned\x07") != std::string::npos;
  }
  EXPECT_TRUE(found) << out;
}

}  // namespace
}  // namespace talvox
