#include "device/virtual/hid_report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace talvox {

bool ParseHidReportLengths(const uint8_t* descriptor, size_t length, HidReportLengths* lengths,
                           std::string* error) {
  struct Globals {
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t id = 0;
  };
  Globals globals;
  std::vector<Globals> stack;
  bool usesIds = false;
  // Bits per (direction, report id).
  std::map<std::pair<int, uint32_t>, uint64_t> bits;
  size_t at = 0;
  while (at < length) {
    uint8_t prefix = descriptor[at];
    if (prefix == 0xFE) {  // long item: skipped whole
      if (at + 2 >= length) break;
      at += 3 + descriptor[at + 1];
      continue;
    }
    size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (at + 1 + dataSize > length) {
      *error = "descriptor ends inside an item";
      return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < dataSize; ++i) value |= uint32_t{descriptor[at + 1 + i]} << (8 * i);
    switch (prefix & 0xFC) {
      case 0x74: globals.size = value; break;
      case 0x94: globals.count = value; break;
      case 0x84:
        globals.id = value;
        usesIds = true;
        break;
      case 0xA4: stack.push_back(globals); break;
      case 0xB4:
        if (stack.empty()) {
          *error = "pop without push";
          return false;
        }
        globals = stack.back();
        stack.pop_back();
        break;
      case 0x80: bits[{0, globals.id}] += uint64_t{globals.size} * globals.count; break;
      case 0x90: bits[{1, globals.id}] += uint64_t{globals.size} * globals.count; break;
      case 0xB0: bits[{2, globals.id}] += uint64_t{globals.size} * globals.count; break;
      default: break;
    }
    at += 1 + dataSize;
  }
  uint64_t longest[3] = {0, 0, 0};
  for (const auto& [key, count] : bits) {
    longest[key.first] = std::max(longest[key.first], (count + 7) / 8);
  }
  auto total = [&](uint64_t bytes) -> uint16_t {
    if (bytes == 0) return 0;
    return static_cast<uint16_t>(std::min<uint64_t>(bytes + (usesIds ? 1 : 0), 0xFFFF));
  };
  lengths->input = total(longest[0]);
  lengths->output = total(longest[1]);
  lengths->feature = total(longest[2]);
  return true;
}

}  // namespace talvox
