// The console writer: UTF-8 cut into UTF-16 for WriteConsoleW, including
// sequences that one write splits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cli/console.h"

namespace talvox::cli {
namespace {

std::u16string Through(const std::vector<std::string>& pieces) {
  std::u16string seen;
  {
    Utf8ToWideBuf buffer([&](const std::u16string& text) { seen += text; });
    std::ostream out(&buffer);
    for (const auto& piece : pieces) out << piece << std::flush;
  }
  return seen;
}

TEST(ConsoleOutput, Utf8BecomesUtf16) {
  EXPECT_EQ(Through({"固件升级成功!\n"}), u"固件升级成功!\n");
  EXPECT_EQ(Through({"a😀b"}), u"a😀b");  // a surrogate pair
}

TEST(ConsoleOutput, SequencesSplitAcrossWritesStayWhole) {
  const std::string text = "检测";  // E6 A3 80 E6 B5 8B
  EXPECT_EQ(Through({text.substr(0, 1), text.substr(1, 4), text.substr(5)}), u"检测");
}

TEST(ConsoleOutput, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(Through({"\xFF" "a"}), u"\uFFFD" u"a");
  EXPECT_EQ(Through({"\xE6\xA3" "a"}), u"\uFFFD" u"a");  // cut short by an ASCII byte
}

}  // namespace
}  // namespace talvox::cli
