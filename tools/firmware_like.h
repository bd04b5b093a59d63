// Deterministic firmware-like bytes for the sample package, tests and
// benchmarks: a Cortex-M vector table followed by instruction-like halfwords,
// which compress about as well as real code does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvox {

std::vector<uint8_t> FirmwareLikeBytes(size_t size, uint32_t seed);

}  // namespace talvox
