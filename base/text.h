// Small text conversions that every layer needs: numbers in hex and back, and
// times in the ISO 8601 UTC form the records and signatures carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvox {

// "1FC9" for (0x1FC9, 4): upper-case digits, at least `digits` of them.
std::string HexDigits(uint64_t value, int digits = 0);
// "0x0000ABCD" for (0xABCD, 8); "0xABCD" with digits 0.
std::string Hex(uint64_t value, int digits = 0);
// Lower-case, two digits a byte, no separators ("a015ff").
std::string HexBytes(const uint8_t* bytes, size_t size);

// A whole unsigned number, decimal or 0x-hex, that fits `limit`. No sign,
// blank or other prefix: "010" is ten, not an octal eight.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value);

// "2026-12-31T18:47:41Z", or with milliseconds "2026-12-31T18:47:41.123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when, bool milliseconds);

}  // namespace talvox
