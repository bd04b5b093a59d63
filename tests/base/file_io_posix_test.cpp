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
}  // namespace talvox
