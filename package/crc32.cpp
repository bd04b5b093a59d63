// CRC-32/JAMCRC over the reflected polynomial 0xEDB88320.
//
// The definition is the byte-at-a-time update
//     crc = (crc >> 8) ^ T[(crc ^ b) & 0xFF]
// with the standard 256-entry table T. Running it one byte at a time costs a
// dependent table load per byte, so Crc32Update takes eight bytes per step
// ("slicing by 8"): seven more tables hold what T does to a byte after it has
// been shifted through one to seven further zero bytes, and the eight lookups
// of a step are independent of each other. The result is identical to the
// byte-at-a-time definition for every input, split and alignment; the tests
// compare the two on random data.
#include "package/crc32.h"

namespace talvox {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 bit-reversed
constexpr int kSlices = 8;                    // bytes consumed per step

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

}  // namespace

const uint32_t* Crc32Table() { return kTables.slice[0]; }

uint32_t Crc32Update(const uint8_t* data, size_t length, uint32_t crc) {
  const auto& t = kTables.slice;
  const uint8_t* p = data;

  while (length >= kSlices) {
    // Little-endian assembly by shifts: the register's low byte meets the
    // first data byte whatever the host's byte order.
    uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                         uint32_t(p[3]) << 24);
    uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 |
                  uint32_t(p[7]) << 24;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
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
