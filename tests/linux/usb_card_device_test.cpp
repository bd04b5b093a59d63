// The virtual card as a USB device: what each identity enumerates with, read
// back as the host's HID stack reads it, and the control requests that reach
// the card (output reports, the 0xD9 mode switch).
#include <gtest/gtest.h>

#include <vector>

#include "card/usbredir/usb_card_device.h"
#include "device/clock.h"
#include "device/report_descriptor.h"

namespace talvox {
namespace {

VirtualCardConfig Config(CardStartMode mode) {
  VirtualCardConfig config;
  config.startMode = mode;
  config.reenumerateMs = 100;
  return config;
}

UsbSetup GetDescriptor(uint8_t recipient, uint8_t type, uint8_t index, uint16_t length,
                       uint16_t language = 0) {
  return UsbSetup{static_cast<uint8_t>(0x80 | recipient), 6,
                  static_cast<uint16_t>(type << 8 | index), language, length};
}

// Both HID identities must pass the tool's identification on the lengths a
// host derives from the report descriptor, and the device descriptor must
// carry the identity the card reports.
TEST(UsbCardDevice, HidIdentitiesEnumerateWithTheCardsReportLengths) {
  const struct {
    CardStartMode start;
    CardMode mode;
  } cases[] = {{CardStartMode::BootRom, CardMode::BootRom},
               {CardStartMode::Flashloader, CardMode::Flashloader}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CardModeName(c.mode));
    VirtualClock clock;
    VirtualCard card(Config(c.start), clock);
    UsbCardDescriptors d = DescribeCard(card, c.mode);
    UsbControlResult report =
        AnswerCardControl(card, d, card.busGeneration(), GetDescriptor(1, 0x22, 0, 255), {});
    ASSERT_EQ(report.kind, UsbControlResult::Data);
    HidReportLengths lengths;
    std::string error;
    ASSERT_TRUE(ParseReportDescriptor(report.data.data(), report.data.size(), &lengths, &error))
        << error;
    EXPECT_EQ(lengths.inputReportByteLength, 65);
    EXPECT_EQ(lengths.outputReportByteLength, 1025);

    UsbControlResult device =
        AnswerCardControl(card, d, card.busGeneration(), GetDescriptor(0, 1, 0, 18), {});
    ASSERT_EQ(device.data.size(), 18u);
    EXPECT_EQ(device.data[8] | device.data[9] << 8, 0x1FC9);
    EXPECT_EQ(device.data[10] | device.data[11] << 8, 0x0130);
    // The configuration's HID descriptor announces the report descriptor's length.
    UsbControlResult configuration =
        AnswerCardControl(card, d, card.busGeneration(), GetDescriptor(0, 2, 0, 255), {});
    ASSERT_EQ(configuration.data.size(), 34u);
    EXPECT_EQ(configuration.data[25] | configuration.data[26] << 8, report.data.size());
  }
}

// An output report arrives as SET_REPORT (id first, as hidraw writes it) and
// the boot ROM answers with its 5-byte security report, which the interrupt
// endpoint sends as one short packet.
TEST(UsbCardDevice, SetReportReachesTheCardAndTheSecurityReportStaysShort) {
  VirtualClock clock;
  VirtualCard card(Config(CardStartMode::BootRom), clock);
  UsbCardDescriptors d = DescribeCard(card, CardMode::BootRom);
  std::vector<uint8_t> command(1025, 0);
  command[0] = 1;
  command[1] = command[2] = 0x05;  // ERROR_STATUS
  UsbControlResult result = AnswerCardControl(
      card, d, card.busGeneration(), UsbSetup{0x21, 0x09, 0x0201, 0, 1025}, command);
  EXPECT_EQ(result.kind, UsbControlResult::Data);
  std::vector<uint8_t> report;
  ASSERT_TRUE(card.NextInputReport(card.busGeneration(), &report));
  EXPECT_EQ(report.size(), 5u);
  EXPECT_EQ(SplitIntoPackets(report, kCardInterruptPacket).size(), 1u);
  ASSERT_TRUE(card.NextInputReport(card.busGeneration(), &report));
  EXPECT_EQ(report.size(), 65u);
}

TEST(UsbCardDevice, ReportsLeaveInPacketsWithAShortOneAtTheEnd) {
  const struct {
    size_t length;
    std::vector<size_t> packets;
  } cases[] = {{5, {5}}, {65, {64, 1}}, {64, {64, 0}}, {0, {0}}};
  for (const auto& c : cases) {
    auto packets = SplitIntoPackets(std::vector<uint8_t>(c.length, 0xAB), 64);
    std::vector<size_t> sizes;
    for (const auto& p : packets) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.packets) << c.length;
  }
}

// The running firmware answers its strings, stalls unknown ones, and leaves
// the bus at string 0xD9 instead of answering; it comes back as the boot ROM.
TEST(UsbCardDevice, RunningCardAnswersStringsAndLeavesAtTheModeSwitch) {
  VirtualClock clock;
  VirtualCard card(Config(CardStartMode::Running), clock);
  UsbCardDescriptors d = DescribeCard(card, CardMode::Running);
  EXPECT_FALSE(d.hid);
  EXPECT_EQ(d.device[12] | d.device[13] << 8, kTalvoxCardA.bcdDevice);
  const uint64_t generation = card.busGeneration();
  UsbControlResult product =
      AnswerCardControl(card, d, generation, GetDescriptor(0, 3, d.device[15], 255, 0x0409), {});
  ASSERT_EQ(product.kind, UsbControlResult::Data);
  EXPECT_EQ(product.data[0], 2 + 2 * 16);  // "TALVOX USB Audio"
  EXPECT_EQ(AnswerCardControl(card, d, generation, GetDescriptor(0, 3, 7, 255, 0x0409), {}).kind,
            UsbControlResult::Stall);
  EXPECT_EQ(AnswerCardControl(card, d, generation, GetDescriptor(0, 3, 0xD9, 564, 0x0804), {}).kind,
            UsbControlResult::LeftTheBus);
  EXPECT_EQ(card.mode(), CardMode::Absent);
  clock.SleepUs(100 * 1000);
  EXPECT_EQ(card.mode(), CardMode::BootRom);
}

}  // namespace
}  // namespace talvox
