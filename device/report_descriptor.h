// Report lengths from a HID report descriptor, as Windows' HidP_GetCaps gives
// them: the longest input, output and feature report in bytes, plus one byte
// for the report id, which Windows counts whether or not the device numbers
// its reports. On Linux the kernel hands the raw descriptor to hidraw
// (HIDIOCGRDESC, or the `report_descriptor` file in sysfs), and the identification
// needs these two lengths exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvox {

struct HidReportLengths {
  uint16_t inputReportByteLength = 0;   // 0: the device has no input report
  uint16_t outputReportByteLength = 0;  // 0: no output report
  uint16_t featureReportByteLength = 0;
  bool usesReportIds = false;
};

// The largest descriptor the kernel passes on (HID_MAX_DESCRIPTOR_SIZE).
constexpr size_t kMaxReportDescriptorSize = 4096;

// Parses a whole descriptor. False, with a short English reason in *error,
// for a descriptor the kernel would not have bound either: a truncated item,
// an unbalanced collection or push/pop, a report id of 0 or above 255, a
// report size above 256 bits, a report count above 12288, or a report longer
// than 16384 bytes. Long items, reserved item types and unknown main items
// are skipped, as the kernel skips them.
bool ParseReportDescriptor(const uint8_t* data, size_t size, HidReportLengths* lengths,
                           std::string* error = nullptr);

}  // namespace talvox
