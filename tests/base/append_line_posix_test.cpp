// The result log's writer on a POSIX host: a full disk leaves at most a torn
// last line, which the next record does not run into; a link placed at the
// log's name is not written through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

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
