// Report lengths from a HID report descriptor, as a host's HID parser derives
// them: for each direction the longest report in bytes, plus one byte for the
// report id when the descriptor uses ids. Used by the emulated host to see
// what a device that enumerated for real offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvox {

struct HidReportLengths {
  uint16_t input = 0;
  uint16_t output = 0;
  uint16_t feature = 0;
};

// False (with *error) for a descriptor the parser cannot follow.
bool ParseHidReportLengths(const uint8_t* descriptor, size_t length, HidReportLengths* lengths,
                           std::string* error);

}  // namespace talvox
