// The virtual card's files on a POSIX host: links planted where the card
// writes are not followed, and the state file is read only when it is a
// regular file of a size a state can have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card/virtual_card.h"
#include "device/clock.h"
#include "support/test_support.h"

namespace talvox {
namespace {

namespace fs = std::filesystem;

VirtualCardConfig StateConfig(const std::string& stateFile) {
  VirtualCardConfig config;
  config.name = "t";
  config.startMode = CardStartMode::Flashloader;
  config.stateFile = stateFile;
  return config;
}

// Someone who may write in the folder places a link at the name the card
// used to write through ("PATH.tmp"); saving must neither follow it into the
// victim nor leave anything but the output behind.
TEST(CardFilesPosix, PlantedLinksAreNotFollowed) {
  const struct {
    const char* name;
    std::function<bool(VirtualCard&, const std::string&, std::string*)> save;
  } writers[] = {
      {"state", [](VirtualCard& card, const std::string&, std::string* error) {
         return card.SaveState(error);
       }},
      {"flash image", [](VirtualCard& card, const std::string& path, std::string* error) {
         return card.SaveFlashImage(path, error);
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string dir = test::TempDir("CardFilesPosix.Links");
    const std::string output = dir + "/out.bin";
    const std::string victim = dir + "/victim.txt";
    test::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
    fs::create_symlink(victim, output + ".tmp");

    VirtualClock clock;
    VirtualCard card(StateConfig(output), clock);
    card.SetFuse(6, 0x10);
    std::string error;
    ASSERT_TRUE(writer.save(card, output, &error)) << error;
    EXPECT_EQ(test::ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 3u) << "the victim, the planted link and the output";
  }
}

TEST(CardFilesPosix, StateIsKeptPrivate) {
  const std::string dir = test::TempDir("CardFilesPosix.Mode");
  VirtualClock clock;
  VirtualCard card(StateConfig(dir + "/card.state"), clock);
  std::string error;
  ASSERT_TRUE(card.SaveState(&error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/card.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A device or a FIFO named as the state is refused before it is read: no
// endless allocation from /dev/zero, no wait for a FIFO's writer.
TEST(CardFilesPosix, StateMustBeARegularFile) {
  const std::string dir = test::TempDir("CardFilesPosix.Special");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    VirtualClock clock;
    VirtualCard card(StateConfig(path), clock);
    std::string error;
    EXPECT_FALSE(card.LoadState(&error));
    EXPECT_NE(error.find("不是普通文件"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace talvox
