// CRC-32/JAMCRC over the reflected polynomial 0xEDB88320.
//
// The definition is the byte-at-a-time update
//     crc = (crc >> 8) ^ T[(crc ^ b) & 0xFF]
// with the standard 256-entry table T. Running it one byte at a time costs a
// dependent table load per byte, so Crc32Update takes sixteen bytes per step
// ("slicing by 16"): fifteen more tables hold what T does to a byte after it
// has been shifted through one to fifteen further zero bytes, and the sixteen
// lookups of a step are independent of each other. The tables take 16 KiB,
// which stays in the first-level cache. The result is identical to the
// byte-at-a-time definition for every input, split and alignment; the tests
// compare the two on random data.
#include "package/crc32.h"

namespace talvox {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 bit-reversed
constexpr int kSlices = 16;                   // bytes consumed per step

struct CrcTables {
  uint32_t slice[kSlices][256];

  constexpr CrcTables() : slice() {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) {
        c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      }
      slice[0][n] = c;
    }
    // slice[k][n]: the register contribution of byte n followed by k zero
    // bytes, i.e. T applied k more times.
    for (int k = 1; k < kSlices; k++) {
      for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = slice[k - 1][n];
        slice[k][n] = (c >> 8) ^ slice[0][c & 0xFF];
      }
    }
  }
};

// Built by the compiler: no start-up work and nothing mutable to share
// between threads.
constexpr CrcTables kTables;

static_assert(kTables.slice[0][1] == 0x77073096, "standard CRC-32 table");

// Little-endian by shifts, whatever the host's byte order.
inline uint32_t Load32LittleEndian(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

const uint32_t* Crc32Table() { return kTables.slice[0]; }

uint32_t Crc32Update(const uint8_t* data, size_t length, uint32_t crc) {
  const auto& t = kTables.slice;
  const uint8_t* p = data;

  while (length >= kSlices) {
    // The register meets the first four data bytes. Each byte goes through
    // the table of as many zero bytes as follow it within the step.
    uint32_t w0 = crc ^ Load32LittleEndian(p);
    uint32_t w1 = Load32LittleEndian(p + 4);
    uint32_t w2 = Load32LittleEndian(p + 8);
    uint32_t w3 = Load32LittleEndian(p + 12);
    crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^
          t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^
          t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^
          t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^ t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^
          t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    p += kSlices;
    length -= kSlices;
  }
  while (length > 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    length--;
  }
  return crc;
}

}  // namespace talvox
