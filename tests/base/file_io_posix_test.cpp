// The output writer on a POSIX host: what someone else placed in the folder
// is never written through, a full disk leaves nothing behind, and the file
// modes are the owner's or the umask's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "support/test_support.h"

namespace talvox {
namespace {

namespace fs = std::filesystem;

using test::EntriesIn;

TEST(WriteFileAtomicallyPosix, LinksInTheFolderAreNotFollowed) {
  const std::string dir = test::TempDir("WriteFileAtomicallyPosix.Links");
  const std::string victim = dir + "/victim.txt";
  test::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
  const std::string path = dir + "/out.bin";
  fs::create_symlink(victim, path + ".tmp");
  const std::vector<uint8_t> bytes(5000, 0x33);
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, bytes.data(), bytes.size(), FileAccess::AsUmaskAllows,
                                  &error))
      << error;
  EXPECT_EQ(test::ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(test::ReadFileBytes(path), bytes);

  // A link at the output's own name is replaced, not written through.
  const std::string linked = dir + "/linked.bin";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(WriteFileAtomically(linked, bytes.data(), bytes.size(), FileAccess::AsUmaskAllows,
                                  &error))
      << error;
  EXPECT_EQ(test::ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linked)));
}

// The disk fills up in the middle of the write (a file size limit stands in
// for it; with SIGXFSZ ignored the write fails with EFBIG as on ENOSPC): the
// old file stays whole and no temporary file is left.
TEST(WriteFileAtomicallyPosix, FullDiskLeavesTheOldFileAndNoTemporary) {
  const std::string dir = test::TempDir("WriteFileAtomicallyPosix.Full");
  const std::string path = dir + "/out.bin";
  const std::vector<uint8_t> old(100, 0x44);
  test::WriteFileBytes(path, old);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<uint8_t> bytes(1 << 20, 0x55);
  std::string error;
  const bool written = WriteFileAtomically(path, bytes.data(), bytes.size(),
                                           FileAccess::AsUmaskAllows, &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(written);
  EXPECT_NE(error.find("写入输出文件失败: " + path), std::string::npos) << error;
  EXPECT_EQ(test::ReadFileBytes(path), old);
  EXPECT_EQ(EntriesIn(dir), 1u);
}

TEST(WriteFileAtomicallyPosix, ModesAreTheOwnersOrTheUmasks) {
  const std::string dir = test::TempDir("WriteFileAtomicallyPosix.Modes");
  const mode_t previous = umask(022);
  const uint8_t byte = 1;
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir + "/private", &byte, 1, FileAccess::OwnerOnly, &error));
  ASSERT_TRUE(WriteFileAtomically(dir + "/shared", &byte, 1, FileAccess::AsUmaskAllows, &error));
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat((dir + "/private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/shared").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
// The reader opens once without waiting and reads from that handle with a
// bound: a FIFO is refused at once (nobody ever writes it), a read error is a
// message and not the end of the program, a file that yields more than it
// said (it grows) stops at the bound + 1, and a link is refused where the
// caller asks.
TEST(ReadFileBoundedPosix, EveryFailureIsAMessageNeverAWaitOrAnAbort) {
  const std::string dir = test::TempDir("ReadFileBoundedPosix");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  test::WriteFileBytes(dir + "/file", std::vector<uint8_t>(10, 1));
  std::filesystem::create_symlink(dir + "/file", dir + "/link");
  const struct {
    std::string path;
    uint64_t limit;
    bool noFollow;
    const char* reason;  // "" when it is read
  } cases[] = {
      {dir + "/fifo", 100, false, "不是普通文件"},
      {"/proc/self/mem", 100, false, "读取出错"},
      // Its size says 0; what it yields is far more than 10 bytes.
      {"/proc/self/status", 10, false, "文件在读取时变大"},
      {"/proc/self/status", 1u << 20, false, ""},
      {dir + "/link", 100, true, "是符号链接"},
      {dir + "/link", 100, false, ""},
      {"/dev/null", 100, false, "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> bytes;
    std::string error;
    const bool read = ReadFileBounded(c.path, c.limit, &bytes, &error, ReadOptions{c.noFollow});
    EXPECT_EQ(read, std::string(c.reason).empty()) << error;
    if (!read) {
      EXPECT_EQ(error.find("无法读取 " + c.path + ": "), 0u) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// CreateOnly takes the name only while nothing has it: an existing file, or a
// link someone put there, stays as it was.
TEST(WriteFileAtomicallyPosix, CreateOnlyNeverReplaces) {
  const std::string dir = test::TempDir("CreateOnly");
  const uint8_t bytes[] = {'n', 'e', 'w'};
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir + "/new", bytes, sizeof bytes, FileAccess::OwnerOnly, &error,
                                  WriteMode::CreateOnly))
      << error;
  EXPECT_EQ(test::ReadFileBytes(dir + "/new"), std::vector<uint8_t>(bytes, bytes + 3));
  test::WriteFileBytes(dir + "/old", {'o'});
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");
  for (const std::string name : {"old", "dangling", "new"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(WriteFileAtomically(dir + "/" + name, bytes, sizeof bytes, FileAccess::OwnerOnly, &error,
                                     WriteMode::CreateOnly));
    EXPECT_EQ(error, AlreadyExistsText(dir + "/" + name));
  }
  EXPECT_EQ(test::ReadFileBytes(dir + "/old"), std::vector<uint8_t>{'o'});
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
  EXPECT_EQ(test::EntriesIn(dir), 3u);  // no temporary left behind
}

}  // namespace talvox
