// Report lengths from real descriptors, and the malformed ones that must be
// refused rather than misread.
#include <gtest/gtest.h>

#include "device/report_descriptor.h"
#include "fake_hidraw.h"

namespace talvox {
namespace {

using Bytes = std::vector<uint8_t>;

// A vendor device with several numbered reports of each kind, and a
// Push/Pop around one of them.
Bytes SeveralIds() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // vendor page, application
          0x75, 0x08,                                // 8-bit fields
          0x85, 0x01, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02,  // in 1: 8 bytes
          0x85, 0x02, 0x95, 0x20, 0x09, 0x01, 0x81, 0x02,  // in 2: 32 bytes
          0x85, 0x02, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,  //   and 4 more: 36
          0xA4,                                            // push
          0x75, 0x10, 0x85, 0x07, 0x95, 0x03, 0x09, 0x01, 0x91, 0x02,  // out 7: 3 x 16 bits
          0xB4,                                            // pop: 8-bit fields again
          0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02,  // out 1: 16 bytes
          0x85, 0x05, 0x95, 0x02, 0x09, 0x01, 0xB1, 0x02,  // feature 5: 2 bytes
          0xFE, 0x02, 0x10, 0xAA, 0xBB,                    // a long item, skipped
          0xC0};
}

// `depth` collections inside each other around one 2-byte input report.
Bytes Nested(int depth) {
  Bytes d;
  for (int i = 0; i < depth; ++i) d.insert(d.end(), {0xA1, 0x00});
  d.insert(d.end(), {0x75, 0x08, 0x95, 0x02, 0x81, 0x02});
  for (int i = 0; i < depth; ++i) d.push_back(0xC0);
  return d;
}

TEST(ReportDescriptor, RealDescriptors) {
  struct Row {
    const char* name;
    Bytes descriptor;
    uint16_t input, output, feature;
    bool ids;
  };
  const Row rows[] = {
      {"boot ROM", test::BootRomDescriptor(), 65, 1025, 0, true},
      {"keyboard", test::KeyboardDescriptor(), 9, 2, 0, false},
      {"mouse", test::MouseDescriptor(), 4, 0, 0, false},
      {"wrong lengths", test::WrongLengthDescriptor(), 64, 1025, 0, true},
      {"several ids", SeveralIds(), 37, 17, 3, true},
      {"empty", {}, 0, 0, 0, false},
      // Odd bit counts round up to whole bytes.
      {"13 bits", {0x75, 0x01, 0x95, 0x0D, 0x81, 0x02}, 3, 0, 0, false},
      // Deep nesting that closes again is fine.
      {"nested", Nested(40), 3, 0, 0, false},
  };
  for (const Row& row : rows) {
    HidReportLengths lengths;
    std::string error;
    ASSERT_TRUE(ParseReportDescriptor(row.descriptor.data(), row.descriptor.size(), &lengths, &error))
        << row.name << ": " << error;
    EXPECT_EQ(lengths.inputReportByteLength, row.input) << row.name;
    EXPECT_EQ(lengths.outputReportByteLength, row.output) << row.name;
    EXPECT_EQ(lengths.featureReportByteLength, row.feature) << row.name;
    EXPECT_EQ(lengths.usesReportIds, row.ids) << row.name;
  }
}

TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
  struct Row {
    const char* name;
    Bytes descriptor;
  };
  Bytes truncated = test::BootRomDescriptor();
  truncated.resize(truncated.size() - 20);  // inside the item of report 4's count
  Bytes tooManyPushes(5, 0xA4);
  const Row rows[] = {
      {"cut inside an item", {0x75, 0x08, 0x96, 0x00}},
      {"cut descriptor", truncated},
      {"cut long item", {0xFE, 0x05, 0x10, 0xAA}},
      {"long item without header", {0xFE, 0x01}},
      {"end collection first", {0xC0, 0xA1, 0x01}},
      {"collection never closed", {0xA1, 0x01, 0xA1, 0x02, 0xC0}},
      {"report id 0", {0x85, 0x00}},
      {"report id 256", {0x86, 0x00, 0x01}},
      {"report size 257 bits", {0x76, 0x01, 0x01}},
      {"report count 65535", {0x97, 0xFF, 0xFF, 0x00, 0x00}},
      {"report count 2^32-1", {0x97, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"report of 384 KB", {0x76, 0x00, 0x01, 0x96, 0x00, 0x30, 0x81, 0x02}},
      {"report over 16 KB in pieces",
       {0x76, 0x00, 0x01, 0x96, 0x00, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02}},
      {"pop without push", {0xB4}},
      {"five pushes", tooManyPushes},
  };
  for (const Row& row : rows) {
    HidReportLengths lengths;
    lengths.inputReportByteLength = 99;
    std::string error;
    EXPECT_FALSE(ParseReportDescriptor(row.descriptor.data(), row.descriptor.size(), &lengths, &error))
        << row.name;
    EXPECT_FALSE(error.empty()) << row.name;
    EXPECT_EQ(lengths.inputReportByteLength, 0) << row.name;  // nothing half-filled is left
  }
  Bytes huge(kMaxReportDescriptorSize + 1, 0x00);  // only "Input" items with no fields
  HidReportLengths lengths;
  EXPECT_FALSE(ParseReportDescriptor(huge.data(), huge.size(), &lengths));
}

// The largest report the kernel allows is accepted, one byte more is not.
TEST(ReportDescriptor, LengthBoundary) {
  // 12288 + 255 + 255 + 3585 = 16383 bytes of data, plus the id byte.
  Bytes limit = {0x85, 0x01, 0x75, 0x08, 0x96, 0x00, 0x30, 0x81, 0x02,
                 0x95, 0xFF, 0x81, 0x02, 0x95, 0xFF, 0x81, 0x02,
                 0x96, 0x01, 0x0E, 0x81, 0x02};
  HidReportLengths lengths;
  ASSERT_TRUE(ParseReportDescriptor(limit.data(), limit.size(), &lengths));
  EXPECT_EQ(lengths.inputReportByteLength, 16384);
  limit.insert(limit.end(), {0x95, 0x01, 0x81, 0x02});  // one more byte
  EXPECT_FALSE(ParseReportDescriptor(limit.data(), limit.size(), &lengths));
}

}  // namespace
}  // namespace talvox
