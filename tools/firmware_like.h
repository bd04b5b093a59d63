// Deterministic firmware-like bytes for the sample package, tests and
// benchmarks: a Cortex-M vector table followed by instruction-like halfwords,
// which compress about as well as real code does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvox {

std::vector<uint8_t> FirmwareLikeBytes(size_t size, uint32_t seed);

// A flashloader-shaped program for tests: a Cortex-M vector table with the
// stack at 0x20020000 and the reset handler at 0x20002415 (Thumb), linked for
// 0x20002000, followed by code-like bytes. It has the shape the boot-ROM stage
// and the virtual card check; it is not a program a real chip could run.
std::vector<uint8_t> FlashloaderLikeBytes(size_t size);

}  // namespace talvox
