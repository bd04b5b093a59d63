// The flashloader's USB identity and control answers, and its clock
// arithmetic, compiled for the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/report_descriptor.h"
#include "fl_clock.h"
#include "fl_usb_desc.h"

namespace talvox {
namespace {

fl_usb_reply ControlSetup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  const uint8_t setup[8] = {type,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  fl_usb_reply reply{};
  fl_usb_setup(setup, 1, &reply);
  return reply;
}

std::string StringDescriptor(uint8_t index) {
  fl_usb_reply reply = ControlSetup(0x80, 6, 0x0300 | index, 0x0409, 255);
  EXPECT_EQ(reply.action, FL_USB_SEND);
  std::string text;
  for (uint32_t i = 2; i + 1 < reply.length; i += 2) text += static_cast<char>(reply.data[i]);
  EXPECT_EQ(reply.data[0], reply.length);
  return text;
}

// What the host's HID discovery compares: the boot ROM's identity exactly.
TEST(FlashloaderUsb, EnumeratesWithTheBootRomIdentity) {
  fl_usb_reply device = ControlSetup(0x80, 6, 0x0100, 0, 64);
  ASSERT_EQ(device.action, FL_USB_SEND);
  ASSERT_EQ(device.length, 18u);
  EXPECT_EQ(device.data[8] | device.data[9] << 8, 0x1FC9);
  EXPECT_EQ(device.data[10] | device.data[11] << 8, 0x0130);
  EXPECT_EQ(device.data[12] | device.data[13] << 8, 0x0001);
  EXPECT_EQ(StringDescriptor(device.data[14]), "NXP      SemiConductors Inc ");
  EXPECT_EQ(StringDescriptor(device.data[15]), "SE Blank RT Family ");

  fl_usb_reply report = ControlSetup(0x81, 6, 0x2200, 0, 255);
  ASSERT_EQ(report.action, FL_USB_SEND);
  HidReportLengths lengths;
  std::string error;
  ASSERT_TRUE(ParseReportDescriptor(report.data, report.length, &lengths, &error)) << error;
  EXPECT_EQ(lengths.outputReportByteLength, 1025);
  EXPECT_EQ(lengths.inputReportByteLength, 65);

  fl_usb_reply config = ControlSetup(0x80, 6, 0x0200, 0, 255);
  ASSERT_EQ(config.length, 34u);
  EXPECT_EQ(config.data[2], 34);                       // total length
  EXPECT_EQ(config.data[18 + 7], report.length);      // the HID descriptor's report length
  EXPECT_EQ(config.data[27 + 2], 0x81);               // endpoint 1 IN
  EXPECT_EQ(config.data[27 + 3], 3);                  // interrupt
  EXPECT_EQ(ControlSetup(0x80, 6, 0x0200, 0, 9).length, 9u);  // clipped to what the host asked
}

// A high-speed host asks a USB 2.0 device for its full-speed side; a stall
// there makes some hosts give up on the device.
TEST(FlashloaderUsb, AnswersForTheOtherSpeed) {
  fl_usb_reply qualifier = ControlSetup(0x80, 6, 0x0600, 0, 10);
  ASSERT_EQ(qualifier.action, FL_USB_SEND);
  ASSERT_EQ(qualifier.length, 10u);
  EXPECT_EQ(qualifier.data[1], 6);
  EXPECT_EQ(qualifier.data[8], 1);  // one configuration
  fl_usb_reply other = ControlSetup(0x80, 6, 0x0700, 0, 255);
  ASSERT_EQ(other.action, FL_USB_SEND);
  ASSERT_EQ(other.length, 34u);
  EXPECT_EQ(other.data[1], 7);
  EXPECT_EQ(std::vector<uint8_t>(other.data + 2, other.data + 34),
            std::vector<uint8_t>(fl_usb_configuration_descriptor + 2, fl_usb_configuration_descriptor + 34));
  EXPECT_EQ(fl_usb_configuration_descriptor[1], 2);  // the configuration itself is unchanged
}

TEST(FlashloaderUsb, ControlRequests) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t value, length;
    fl_usb_action action;
  };
  const Case cases[] = {
      {"SET_REPORT output 1025", 0x21, 9, 0x0201, 1025, FL_USB_RECEIVE_REPORT},
      {"SET_REPORT output 17", 0x21, 9, 0x0201, 17, FL_USB_RECEIVE_REPORT},
      {"SET_REPORT longer than a report", 0x21, 9, 0x0201, 1026, FL_USB_STALL},
      {"SET_REPORT input type", 0x21, 9, 0x0103, 65, FL_USB_STALL},
      {"GET_REPORT", 0xA1, 1, 0x0103, 65, FL_USB_STALL},
      {"SET_IDLE", 0x21, 0x0A, 0, 0, FL_USB_STATUS},
      {"SET_CONFIGURATION 2", 0x00, 9, 2, 0, FL_USB_STALL},
      {"SET_ADDRESS 128", 0x00, 5, 128, 0, FL_USB_STALL},
      {"string 3", 0x80, 6, 0x0303, 255, FL_USB_STALL},
      {"vendor request", 0x40, 1, 0, 0, FL_USB_STALL},
  };
  for (const Case& c : cases) {
    fl_usb_reply reply = ControlSetup(c.type, c.request, c.value, 0, c.length);
    EXPECT_EQ(reply.action, c.action) << c.what;
    if (c.action == FL_USB_RECEIVE_REPORT) {
      EXPECT_EQ(reply.length, c.length) << c.what;
    }
  }
  fl_usb_reply address = ControlSetup(0x00, 5, 23, 0, 0);
  EXPECT_EQ(address.action, FL_USB_STATUS);
  EXPECT_TRUE(address.set_address);
  EXPECT_EQ(address.address, 23);
}

// Endpoint 0 runs without automatic zero-length packets: no answer may be a
// whole number of 64-byte packets shorter than what the host asked for.
TEST(FlashloaderUsb, NoAnswerNeedsAZeroLengthPacket) {
  const uint16_t values[] = {0x0100, 0x0200, 0x0600, 0x0700, 0x0300, 0x0301, 0x0302};
  for (uint16_t value : values) {
    fl_usb_reply reply = ControlSetup(0x80, 6, value, 0, 0xFFFF);
    EXPECT_NE(reply.length % 64, 0u) << std::hex << value;
  }
  EXPECT_NE(ControlSetup(0x81, 6, 0x2200, 0, 0xFFFF).length % 64, 0u);
}

TEST(FlashloaderClock, PeripheralClockFromTheClockTree) {
  struct Case {
    const char* what;
    fl_clock_registers r;
    uint32_t ipg;
  };
  const Case cases[] = {
      // ARM PLL 792 MHz / 2 as the AHB root, ipg = AHB / 4.
      {"ARM PLL", {1, 0x00000300, 0x000C0000, 66, 0, 0, 0, 0}, 99000000},
      {"oscillator through periph_clk2", {0, 0x02000000, 0x00001000, 66, 0, 0, 0, 0}, 24000000},
      {"system PLL 528 MHz / 4 / 2", {0, 0x00000D00, 0x00000000, 0, 1, 0, 0, 0}, 66000000},
      {"system PLL PFD2 396 MHz / 4", {0, 0x00000300, 0x00040000, 0, 1, 0, 0x00180000, 0}, 99000000},
      {"bypassed ARM PLL", {0, 0x00000000, 0x000C0000, 0x10000 | 66, 0, 0, 0, 0}, 24000000},
  };
  for (const Case& c : cases) EXPECT_EQ(fl_clock_ipg_hz(&c.r), c.ipg) << c.what;
}

// The fuse controller's published limits, checked on the two timing words as
// the controller reads them: the program pulse is STROBE_PROG less a relax
// interval (TIMING2's RELAX_PROG) on both sides, the read strobe likewise
// with RELAX_READ. RELAX1, which we do not set, passes through untouched.
TEST(FlashloaderClock, FuseTimingMeetsTheControllersLimits) {
  const uint32_t kTiming2Reset = 0x01C30092;
  for (uint32_t hz : {24000000u, 66000000u, 99000000u, 132000000u, 150000000u}) {
    fl_ocotp_timing_words words = fl_ocotp_timing(hz, kTiming2Reset);
    const double ns = 1e9 / hz;
    const uint32_t strobeProg = words.timing & 0xFFF;
    const uint32_t relax = (words.timing >> 12) & 0xF;
    const uint32_t strobeRead = (words.timing >> 16) & 0x3F;
    const uint32_t wait = (words.timing >> 22) & 0x3F;
    const uint32_t relaxProg = words.timing2 & 0xFFF;
    const uint32_t relaxRead = (words.timing2 >> 16) & 0x3F;
    const double pulse = (double(strobeProg) + 1 - 2.0 * (relaxProg + 1)) * ns;
    const double read = (double(strobeRead) + 1 - 2.0 * (relaxRead + 1)) * ns;
    EXPECT_GE(pulse, 9000.0) << hz;
    EXPECT_LE(pulse, 11000.0) << hz;
    EXPECT_GE((relax + 1) * ns, 100.0) << hz;
    EXPECT_GE((relaxProg + 1) * ns, 100.0) << hz;
    EXPECT_GE((relaxRead + 1) * ns, 100.0) << hz;
    EXPECT_GE((wait + 1) * ns, 150.0) << hz;
    EXPECT_GT(read, 40.0) << hz;
    EXPECT_EQ(words.timing >> 28, 0u) << hz;
    EXPECT_EQ(words.timing2 & (0x7Fu << 22), kTiming2Reset & (0x7Fu << 22)) << hz;
    EXPECT_EQ(words.timing2 & ~((0x7Fu << 22) | 0x3F0FFFu), 0u) << hz;
  }
}

}  // namespace
}  // namespace talvox
