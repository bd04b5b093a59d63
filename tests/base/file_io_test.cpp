// The one writer of the tool's output files and the bounded reader of its
// inputs, on any platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "support/test_support.h"

namespace talvox {
namespace {

namespace fs = std::filesystem;

using test::EntriesIn;

TEST(WriteFileAtomically, WritesANewFileAndReplacesAnOldOne) {
  const std::string dir = test::TempDir("WriteFileAtomically.Success");
  const std::string path = dir + "/out.bin";
  std::string error;
  const std::vector<uint8_t> first(10000, 0x11), second{1, 2, 3};
  for (const auto& bytes : {first, second}) {
    ASSERT_TRUE(WriteFileAtomically(path, bytes.data(), bytes.size(), FileAccess::AsUmaskAllows,
                                    &error))
        << error;
    EXPECT_EQ(test::ReadFileBytes(path), bytes);
    EXPECT_EQ(EntriesIn(dir), 1u) << "no temporary file left";
  }
  ASSERT_TRUE(WriteFileAtomically(path, nullptr, 0, FileAccess::OwnerOnly, &error)) << error;
  EXPECT_EQ(fs::file_size(path), 0u);
}

// A folder at the output's name is an error that leaves the folder and its
// contents as they were and no temporary file beside it.
TEST(WriteFileAtomically, FolderAsTargetLosesNothing) {
  const std::string dir = test::TempDir("WriteFileAtomically.Folder");
  const std::string target = dir + "/out";
  fs::create_directory(target);
  test::WriteFileBytes(target + "/inside.txt", {'x'});
  const std::vector<uint8_t> bytes(100, 0x22);
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(target, bytes.data(), bytes.size(), FileAccess::AsUmaskAllows,
                                   &error));
  EXPECT_NE(error.find("输出路径是一个目录: " + target), std::string::npos) << error;
  EXPECT_EQ(EntriesIn(dir), 1u);
  EXPECT_EQ(test::ReadFileBytes(target + "/inside.txt"), std::vector<uint8_t>{'x'});
}

TEST(WriteFileAtomically, MissingFolderIsAnError) {
  const std::string dir = test::TempDir("WriteFileAtomically.NoFolder");
  const uint8_t byte = 1;
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(dir + "/nope/out.bin", &byte, 1, FileAccess::AsUmaskAllows,
                                   &error));
  EXPECT_NE(error.find(dir + "/nope/out.bin"), std::string::npos) << error;
}

TEST(ReadFileBounded, RefusesWhatIsNotAFileOfAllowedSize) {
  const std::string dir = test::TempDir("ReadFileBounded");
  test::WriteFileBytes(dir + "/ten.bin", std::vector<uint8_t>(10, 7));
  const struct {
    std::string path;
    uint64_t limit;
    const char* text;  // "" when it is read
  } cases[] = {
      {dir + "/ten.bin", 10, ""},
      {dir + "/ten.bin", 9, "文件过大"},
      {dir + "/missing.bin", 100, "文件不存在"},
      {dir, 100, "这是一个目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    std::vector<uint8_t> bytes;
    std::string error;
    const bool read = ReadFileBounded(c.path, c.limit, &bytes, &error);
    EXPECT_EQ(read, std::string(c.text).empty());
    if (read) EXPECT_EQ(bytes, std::vector<uint8_t>(10, 7));
    else EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace talvox
