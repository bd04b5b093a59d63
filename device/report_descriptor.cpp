#include "device/report_descriptor.h"

#include <algorithm>
#include <array>
#include <vector>

namespace talvox {
namespace {

// The kernel's bounds (hid-core): a device beyond them never gets a hidraw
// node, so a descriptor beyond them is malformed here too.
constexpr uint32_t kMaxReportSizeBits = 256;
constexpr uint32_t kMaxReportCount = 12288;      // HID_MAX_USAGES
constexpr uint32_t kMaxReportBytes = 16384;      // HID_MAX_BUFFER_SIZE
constexpr size_t kMaxGlobalStack = 4;            // HID_GLOBAL_STACK_SIZE

enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

// Main item tags.
constexpr uint8_t kInput = 0x8;
constexpr uint8_t kOutput = 0x9;
constexpr uint8_t kCollection = 0xA;
constexpr uint8_t kFeature = 0xB;
constexpr uint8_t kEndCollection = 0xC;
// Global item tags.
constexpr uint8_t kReportSize = 0x7;
constexpr uint8_t kReportId = 0x8;
constexpr uint8_t kReportCount = 0x9;
constexpr uint8_t kPush = 0xA;
constexpr uint8_t kPop = 0xB;

constexpr uint8_t kLongItemPrefix = 0xFE;

struct GlobalState {
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint32_t reportId = 0;  // 0: the device does not number its reports
};

// Bits so far of each report, by kind (input, output, feature) and id, and
// whether the report exists at all.
struct Reports {
  std::array<std::array<uint32_t, 256>, 3> bits{};
  std::array<std::array<bool, 256>, 3> present{};
};

bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool ParseReportDescriptor(const uint8_t* data, size_t size, HidReportLengths* lengths,
                           std::string* error) {
  *lengths = HidReportLengths{};
  if (size > kMaxReportDescriptorSize) return Fail(error, "descriptor too long");

  GlobalState global;
  std::vector<GlobalState> stack;
  Reports reports;
  int collectionDepth = 0;
  bool usesIds = false;

  size_t at = 0;
  while (at < size) {
    const uint8_t prefix = data[at];
    if (prefix == kLongItemPrefix) {
      // Long item: prefix, data size, tag, data. No long item is defined;
      // it is skipped whole.
      if (size - at < 3) return Fail(error, "truncated long item");
      const size_t dataSize = data[at + 1];
      if (size - at - 3 < dataSize) return Fail(error, "truncated long item");
      at += 3 + dataSize;
      continue;
    }
    const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (size - at - 1 < dataSize) return Fail(error, "truncated item");
    uint32_t value = 0;
    for (size_t i = 0; i < dataSize; ++i) value |= uint32_t{data[at + 1 + i]} << (8 * i);
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    at += 1 + dataSize;

    if (type == kGlobal) {
      switch (tag) {
        case kReportSize:
          if (value > kMaxReportSizeBits) return Fail(error, "report size too large");
          global.reportSize = value;
          break;
        case kReportCount:
          if (value > kMaxReportCount) return Fail(error, "report count too large");
          global.reportCount = value;
          break;
        case kReportId:
          if (value == 0 || value > 255) return Fail(error, "invalid report id");
          global.reportId = value;
          usesIds = true;
          break;
        case kPush:
          if (stack.size() >= kMaxGlobalStack) return Fail(error, "push stack overflow");
          stack.push_back(global);
          break;
        case kPop:
          if (stack.empty()) return Fail(error, "pop without push");
          global = stack.back();
          stack.pop_back();
          break;
        default:
          break;  // usage page, logical and physical ranges, units: no effect on lengths
      }
      continue;
    }
    if (type != kMain) continue;  // local items and reserved types

    int kind = -1;
    switch (tag) {
      case kInput: kind = 0; break;
      case kOutput: kind = 1; break;
      case kFeature: kind = 2; break;
      case kCollection:
        ++collectionDepth;
        break;
      case kEndCollection:
        if (collectionDepth == 0) return Fail(error, "end collection without collection");
        --collectionDepth;
        break;
      default:
        break;  // unknown main item: skipped
    }
    if (kind < 0) continue;
    // Both factors are bounded above, so the product fits easily.
    uint32_t& bits = reports.bits[kind][global.reportId];
    bits += global.reportSize * global.reportCount;
    reports.present[kind][global.reportId] = true;
    // The report id byte is part of the kernel's buffer as well.
    if ((bits + 7) / 8 + (global.reportId ? 1 : 0) > kMaxReportBytes) {
      return Fail(error, "report too long");
    }
  }
  if (collectionDepth != 0) return Fail(error, "unbalanced collection at end");

  uint16_t* out[3] = {&lengths->inputReportByteLength, &lengths->outputReportByteLength,
                      &lengths->featureReportByteLength};
  for (int kind = 0; kind < 3; ++kind) {
    uint32_t longest = 0;
    bool any = false;
    for (int id = 0; id < 256; ++id) {
      if (!reports.present[kind][id]) continue;
      any = true;
      longest = std::max(longest, (reports.bits[kind][id] + 7) / 8);
    }
    // Windows counts the id byte in front of every report, numbered or not.
    if (any) *out[kind] = static_cast<uint16_t>(longest + 1);
  }
  lengths->usesReportIds = usesIds;
  return true;
}

}  // namespace talvox
