// Host-side report builders for tests that talk to a card directly.
#pragma once

#include <cstdint>
#include <vector>

#include "device/hid_device.h"
#include "base/byte_order.h"

namespace talvox::test {

// Output report 1: the 16-byte command block as the tool writes it (code low
// byte first, address and count big-endian, data little-endian).
inline std::vector<uint8_t> CommandReport(uint16_t code, uint32_t address = 0, uint8_t format = 0,
                                          uint32_t count = 0, uint32_t data = 0) {
  std::vector<uint8_t> r(kOutputReportLength, 0);
  r[0] = 1;
  r[1] = static_cast<uint8_t>(code);
  r[2] = static_cast<uint8_t>(code >> 8);
  PutBe32(&r[3], address);
  r[7] = format;
  PutBe32(&r[8], count);
  PutLe32(&r[12], data);
  return r;
}

}  // namespace talvox::test
