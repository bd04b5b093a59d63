// CRC-32/JAMCRC: known values, the table, and the fast path against the
// byte-at-a-time definition.
#include "package/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace talvox {
namespace {

// The definition, one byte at a time with the shared table.
uint32_t ReferenceCrc(const uint8_t* data, size_t length, uint32_t crc) {
  const uint32_t* table = Crc32Table();
  for (size_t i = 0; i < length; i++) {
    crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
  }
  return crc;
}

TEST(Crc32, KnownValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32Update(digits, sizeof(digits), 0xFFFFFFFF), 0x340BC6D9u);
  // No initial or final step: an empty run leaves the register as it was.
  EXPECT_EQ(Crc32Update(digits, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(Crc32Update(nullptr, 0, 0x12345678), 0x12345678u);
  // A single zero byte from a zero register stays zero (no hidden inversion).
  const uint8_t zero = 0;
  EXPECT_EQ(Crc32Update(&zero, 1, 0), 0u);
}

TEST(Crc32, TableIsTheStandardOne) {
  const uint32_t* table = Crc32Table();
  EXPECT_EQ(table[0], 0x00000000u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    ASSERT_EQ(table[n], c) << n;
  }
}

TEST(Crc32, IsTheComplementOfZlibsCrc) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = uint8_t(rng());
  uint32_t zlibCrc = uint32_t(crc32(0, data.data(), uInt(data.size())));
  EXPECT_EQ(Crc32Update(data.data(), data.size(), 0xFFFFFFFF), ~zlibCrc);
}

// The eight-byte steps must agree with the definition for every length,
// start alignment and split of the input into consecutive calls.
TEST(Crc32, FastPathMatchesByteAtATime) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> buffer(4096 + 16);
  for (auto& b : buffer) b = uint8_t(rng());
  for (int trial = 0; trial < 2000; trial++) {
    size_t offset = rng() % 16;
    size_t length = trial < 200 ? size_t(trial) : rng() % 4096;
    uint32_t start = trial % 3 == 0 ? 0xFFFFFFFFu : uint32_t(rng());
    const uint8_t* p = buffer.data() + offset;
    uint32_t expected = ReferenceCrc(p, length, start);
    ASSERT_EQ(Crc32Update(p, length, start), expected) << "length " << length << " offset " << offset;
    size_t split = length == 0 ? 0 : rng() % (length + 1);
    uint32_t twoCalls = Crc32Update(p + split, length - split, Crc32Update(p, split, start));
    ASSERT_EQ(twoCalls, expected) << "split " << split;
  }
}

}  // namespace
}  // namespace talvox
