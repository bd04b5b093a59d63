// Differential test: streams made by zlib's deflate (every level and
// strategy, several window sizes, flushes that leave empty stored and fixed
// blocks mid-stream), wrapped as CZip containers. Our decoder's output must
// be byte-identical to zlib's own raw inflate of the same stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/czip.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { kFirmware, kRandom, kText, kRuns };

Bytes MakeData(Kind kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data;
  switch (kind) {
    case Kind::kFirmware:
      return FirmwareLikeBytes(size, seed);
    case Kind::kRandom:
      data.resize(size);
      for (auto& b : data) b = uint8_t(rng());
      return data;
    case Kind::kText: {
      static const char* kWords[] = {"flash ", "sector ", "erase ", "verify ", "boot ",
                                     "fuse ",  "card ",   "0x2000 ", "\n",     "USB "};
      while (data.size() < size) {
        const char* w = kWords[rng() % 10];
        data.insert(data.end(), w, w + std::strlen(w));
      }
      data.resize(size);
      return data;
    }
    case Kind::kRuns:
      // Long runs of one byte (distance-1 matches) and short random stretches.
      while (data.size() < size) {
        uint8_t value = rng() % 4 == 0 ? 0xFF : uint8_t(rng());
        size_t run = rng() % 3 == 0 ? rng() % 2000 : rng() % 8;
        data.insert(data.end(), run, value);
      }
      data.resize(size);
      return data;
  }
  return data;
}

// Raw deflate with zlib. `flushEvery` > 0 feeds the input in pieces of that
// size, each ended with `flush`, which leaves extra (often empty) blocks.
Bytes Deflate(const Bytes& data, int level, int strategy, int windowBits, size_t flushEvery,
              int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -windowBits, 8, strategy), Z_OK);
  // Each flush may add an empty block and a few bytes of padding.
  size_t flushes = flushEvery > 0 ? data.size() / flushEvery + 1 : 0;
  Bytes out(deflateBound(&z, uLong(data.size())) + 1024 + flushes * 16);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  size_t at = 0;
  if (flushEvery > 0) {
    while (at < data.size()) {
      size_t piece = std::min(flushEvery, data.size() - at);
      z.next_in = const_cast<uint8_t*>(data.data() + at);
      z.avail_in = uInt(piece);
      EXPECT_EQ(deflate(&z, flush), Z_OK);
      at += piece;
    }
  }
  z.next_in = const_cast<uint8_t*>(data.data() + at);
  z.avail_in = uInt(data.size() - at);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes ZlibInflate(const Bytes& stream, size_t expectedSize) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(expectedSize + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes Wrap(const Bytes& stream, const Bytes& data) {
  Bytes c = {'C', 'Z', 'i', 'p', '1', '.', '0', '0'};
  uint32_t size = uint32_t(data.size());
  for (int i = 0; i < 4; i++) c.push_back(uint8_t(size >> (8 * i)));
  c.insert(c.end(), stream.begin(), stream.end());
  uint32_t check = Crc32Update(data.data(), data.size(), 0xFFFFFFFF);
  for (int i = 0; i < 4; i++) c.push_back(uint8_t(check >> (8 * i)));
  return c;
}

struct DiffCase {
  Kind kind;
  size_t size;
  int level;
  int strategy;
  int windowBits;
  size_t flushEvery;
  int flush;
  uint32_t seed;
};

std::string Describe(const DiffCase& c) {
  return "kind " + std::to_string(int(c.kind)) + " size " + std::to_string(c.size) + " level " +
         std::to_string(c.level) + " strategy " + std::to_string(c.strategy) + " window " +
         std::to_string(c.windowBits) + " flush " + std::to_string(c.flush) + "/" +
         std::to_string(c.flushEvery);
}

void CheckAgainstZlib(const DiffCase& c) {
  SCOPED_TRACE(Describe(c));
  Bytes data = MakeData(c.kind, c.size, c.seed);
  Bytes stream = Deflate(data, c.level, c.strategy, c.windowBits, c.flushEvery, c.flush);
  Bytes reference = ZlibInflate(stream, data.size());
  ASSERT_EQ(reference, data);
  Bytes container = Wrap(stream, data);

  uint8_t* out = nullptr;
  int32_t result = UnpackCZip(container.data(), int32_t(container.size()), &out, 0);
  ASSERT_EQ(result, int32_t(data.size())) << CZipResultName(result);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(std::memcmp(out, reference.data(), reference.size()) == 0);
  delete[] out;

  // One spare byte keeps the buffer pointer non-null for empty data (a null
  // one would ask the decoder to allocate).
  Bytes buffer(data.size() + 1);
  out = buffer.data();
  result = UnpackCZip(container.data(), int32_t(container.size()), &out, uint32_t(data.size()));
  ASSERT_EQ(result, int32_t(data.size()));
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buffer.begin()));
}

const size_t kSizes[] = {0, 1, 258, 4000, 32767, 32768, 32769, 65536 + 1, 100000, 300000};
const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
const Kind kKinds[] = {Kind::kFirmware, Kind::kRandom, Kind::kText, Kind::kRuns};

// Every level with every strategy and every data kind; the size rotates so
// that each size, the window boundaries included, meets many settings.
TEST(CZipZlibDiff, LevelsStrategiesAndKinds) {
  uint32_t n = 0;
  for (int level = 0; level <= 9; level++) {
    for (int strategy : kStrategies) {
      for (Kind kind : kKinds) {
        size_t size = kSizes[n % (sizeof(kSizes) / sizeof(kSizes[0]))];
        CheckAgainstZlib({kind, size, level, strategy, 15, 0, Z_NO_FLUSH, 1000 + n});
        n++;
      }
    }
  }
}

// Every size around the window boundaries with the usual settings.
TEST(CZipZlibDiff, SizesAroundTheWindow) {
  uint32_t n = 0;
  for (size_t size : kSizes) {
    for (Kind kind : kKinds) {
      CheckAgainstZlib({kind, size, 6, Z_DEFAULT_STRATEGY, 15, 0, Z_NO_FLUSH, 2000 + n});
      CheckAgainstZlib({kind, size, 9, Z_DEFAULT_STRATEGY, 15, 0, Z_NO_FLUSH, 3000 + n});
      n++;
    }
  }
}

// Smaller windows, and flushes in mid-stream: sync and full flushes leave
// empty stored blocks, partial flushes empty fixed blocks, Z_BLOCK ends blocks
// at odd bit positions.
TEST(CZipZlibDiff, WindowsAndFlushes) {
  uint32_t n = 0;
  for (int windowBits : {9, 12, 15}) {
    for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
      for (size_t every : {size_t(1), size_t(100), size_t(5000)}) {
        size_t size = every == 1 ? 700 : 70000;
        Kind kind = kKinds[n % 4];
        CheckAgainstZlib({kind, size, int(n % 10), kStrategies[n % 5], windowBits, every, flush,
                          4000 + n});
        n++;
      }
    }
  }
}

}  // namespace
}  // namespace talvox
