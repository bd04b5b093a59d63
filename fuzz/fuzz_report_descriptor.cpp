// HID report descriptors as a hidraw node's sysfs file delivers them: any
// bytes, up to the kernel's 4096. The parser must refuse or measure, never
// read out of bounds, and what it measures must fit what the kernel allows.
#include <cstddef>
#include <cstdint>

#include "device/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvox::HidReportLengths lengths;
  if (talvox::ParseReportDescriptor(data, size, &lengths)) {
    // The longest report the kernel passes is 16384 bytes with its id; a
    // device without ids gets the id byte counted on top.
    if (lengths.inputReportByteLength > 16385 || lengths.outputReportByteLength > 16385 ||
        lengths.featureReportByteLength > 16385) {
      __builtin_trap();
    }
  } else if (lengths.inputReportByteLength || lengths.outputReportByteLength) {
    __builtin_trap();  // a refused descriptor leaves nothing half-measured
  }
  return 0;
}
