// CRC-32/JAMCRC: the reflected polynomial 0xEDB88320, register started at
// 0xFFFFFFFF by the caller and never inverted at the end. It is the bitwise
// complement of the CRC-32 that zlib and PNG compute. "123456789" gives
// 0x340BC6D9.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvox {

// Runs the CRC register over `length` bytes and returns the new register.
// There is no initial or final step here; callers start from 0xFFFFFFFF.
uint32_t Crc32Update(const uint8_t* data, size_t length, uint32_t crc);

// The 256-entry table of the byte-at-a-time definition (entry 1 is 0x77073096).
const uint32_t* Crc32Table();

}  // namespace talvox
