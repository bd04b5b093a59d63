#include "tools/firmware_like.h"

namespace talvox {

std::vector<uint8_t> FirmwareLikeBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // Vector table: stack pointer, then handlers in flash (odd: Thumb).
  for (size_t i = 0; i + 4 <= size && i < 0x400; i += 4) {
    uint32_t word = i == 0 ? 0x20020000u : 0x60002000u + 0x400u + (next() % 0x800u) * 2u + 1u;
    for (int b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  // Code-like body: a small vocabulary of halfwords with random operands.
  static const uint16_t kOps[] = {0xB580, 0xAF00, 0x4618, 0x6813, 0x2300, 0xE7FE,
                                  0xBD80, 0x4770, 0xF000, 0xF800, 0x6019, 0x3301};
  for (size_t i = 0x400; i + 2 <= size; i += 2) {
    uint32_t r = next();
    uint16_t half = (r & 3) ? kOps[(r >> 2) % 12] : static_cast<uint16_t>(r >> 8);
    bytes[i] = static_cast<uint8_t>(half);
    bytes[i + 1] = static_cast<uint8_t>(half >> 8);
  }
  if (size & 1) bytes[size - 1] = 0;
  return bytes;
}

std::vector<uint8_t> FlashloaderLikeBytes(size_t size) {
  std::vector<uint8_t> program = FirmwareLikeBytes(size < 8 ? 8 : size, 0x1006);
  const uint32_t words[2] = {0x20020000, 0x20002415};
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 4; ++b) program[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return program;
}

}  // namespace talvox
