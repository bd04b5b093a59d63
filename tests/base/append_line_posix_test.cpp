// The result log's writer on a POSIX host: a full disk leaves at most a torn
// last line, which the next record does not run into; a link placed at the
// log's name is not written through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/append_line.h"
#include "support/test_support.h"

namespace talvox {
namespace {

std::string Text(const std::string& path) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(AppendLineDurablyPosix, AfterATornLineTheNextRecordStartsALineOfItsOwn) {
  const std::string dir = test::TempDir("AppendLineDurablyPosix.Torn");
  const std::string path = dir + "/log.jsonl";
  std::string error;
  ASSERT_TRUE(AppendLineDurably(path, "{\"a\":1}", &error)) << error;
  const std::string first = Text(path);

  // The disk fills up in the middle of the next line (a file size limit
  // stands in for it; with SIGXFSZ ignored the write is cut short).
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = first.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = AppendLineDurably(path, "{\"b\":\"" + std::string(100, 'x') + "\"}", &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  const std::string torn = Text(path);
  ASSERT_EQ(torn.size(), first.size() + 10);
  ASSERT_NE(torn.back(), '\n');

  ASSERT_TRUE(AppendLineDurably(path, "{\"c\":3}", &error)) << error;
  EXPECT_EQ(Text(path), torn + "\n{\"c\":3}\n");
}

TEST(AppendLineDurablyPosix, ALinkAtTheLogsNameIsNotFollowed) {
  const std::string dir = test::TempDir("AppendLineDurablyPosix.Link");
  const std::string victim = dir + "/victim.txt";
  test::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
  const std::string path = dir + "/log.jsonl";
  std::filesystem::create_symlink(victim, path);
  std::string error;
  EXPECT_FALSE(AppendLineDurably(path, "{}", &error));
  EXPECT_EQ(Text(victim), "keep");
  EXPECT_FALSE(AppendLineDurably(dir, "{}", &error));  // a folder
}

}  // namespace
}  // namespace talvox

namespace talvox {
namespace {

// Sixteen writers at once on one log, as sixteen stations on a shared disk:
// every line is a whole record and none is empty (the look at the last byte
// and the write after it are one step for each writer).
TEST(AppendLineDurablyPosix, ConcurrentWritersLeaveNoStrayLines) {
  const std::string dir = test::TempDir("AppendLineDurablyPosix.Concurrent");
  const std::string path = dir + "/log.jsonl";
  constexpr int kWriters = 16;
  constexpr int kLines = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kLines; ++i) {
        std::string error;
        const std::string line = "{\"writer\":" + std::to_string(w) + ",\"n\":" +
                                 std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}";
        ok = AppendLineDurably(path, line, &error) && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = Text(path);
  size_t lines = 0, empty = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ++lines;
    if (end == start) ++empty;
  }
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
  EXPECT_EQ(start, text.size());  // ends with a line end
}

}  // namespace
}  // namespace talvox
