#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"

namespace talvox {
namespace {

TEST(Text, Hex) {
  EXPECT_EQ(HexDigits(0x1FC9, 4), "1FC9");
  EXPECT_EQ(HexDigits(0x9, 4), "0009");
  EXPECT_EQ(Hex(0xABCD, 8), "0x0000ABCD");
  EXPECT_EQ(Hex(0xABCD), "0xABCD");
  EXPECT_EQ(Hex(0), "0x0");
  EXPECT_EQ(Hex(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
  const uint8_t bytes[] = {0xA0, 0x15, 0x00, 0xFF};
  EXPECT_EQ(HexBytes(bytes, sizeof bytes), "a01500ff");
  EXPECT_EQ(HexBytes(bytes, 0), "");
}

TEST(Text, ParseNumber) {
  struct Case {
    const char* text;
    uint64_t limit;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"010", 100, true, 10},  // decimal, never octal
      {"0x1F", 0xFF, true, 0x1F},
      {"0XfF", 0xFF, true, 0xFF},
      {"0x100", 0xFF, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"0x10000000000000000", UINT64_MAX, false, 0},
      {"", 10, false, 0},
      {"0x", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1a", 100, false, 0},
      {"0x1g", 100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber(c.text, c.limit, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
}

TEST(Text, UtcTimestamp) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  EXPECT_EQ(UtcTimestamp(at(0), false), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimestamp(at(1798743661123), true), "2026-12-31T19:01:01.123Z");
  EXPECT_EQ(UtcTimestamp(at(951782400000), false), "2000-02-29T00:00:00Z");  // leap day
  EXPECT_EQ(UtcTimestamp(at(-1), true), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace talvox
