#include "card/usbredir/usb_card_device.h"

#include <algorithm>
#include <string>

namespace talvox {
namespace {

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kGetDescriptor = 6, kGetInterface = 10;
constexpr uint8_t kHidSetReport = 0x09, kHidSetIdle = 0x0A;
constexpr uint8_t kDescriptorDevice = 1, kDescriptorConfiguration = 2, kDescriptorString = 3;
constexpr uint8_t kDescriptorHid = 0x21, kDescriptorReport = 0x22;

void Put16(std::vector<uint8_t>* bytes, uint16_t value) {
  bytes->push_back(static_cast<uint8_t>(value));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint16_t release,
                                      uint8_t iManufacturer, uint8_t iProduct) {
  std::vector<uint8_t> d{18, kDescriptorDevice};
  Put16(&d, 0x0200);            // USB 2.0, high speed
  d.insert(d.end(), {0, 0, 0});  // class per interface
  d.push_back(64);              // endpoint 0 packet size
  Put16(&d, vendor);
  Put16(&d, product);
  Put16(&d, release);
  d.insert(d.end(), {iManufacturer, iProduct, 0, 1});
  return d;
}

// One main item with its global items: `count` bytes of report `id`.
void AddReport(std::vector<uint8_t>* r, uint8_t id, uint16_t count, bool input) {
  r->insert(r->end(), {0x85, id, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
  r->insert(r->end(), {0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  r->insert(r->end(), {static_cast<uint8_t>(input ? 0x81 : 0x91), 0x02});  // Data, Var, Abs
}

// The report descriptor of a HID identity: vendor-defined usage page, one
// application collection, output reports 1 and 2, input reports 3 and 4.
std::vector<uint8_t> ReportDescriptor(uint16_t command, uint16_t data, uint16_t security,
                                      uint16_t answer) {
  std::vector<uint8_t> r{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  AddReport(&r, 1, command, false);
  AddReport(&r, 2, data, false);
  AddReport(&r, 3, security, true);
  AddReport(&r, 4, answer, true);
  r.push_back(0xC0);
  return r;
}

std::vector<uint8_t> StringDescriptor(const std::string& text, uint16_t length) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorString};
  for (unsigned char c : text) {  // the card's strings are ASCII
    d.push_back(c);
    d.push_back(0);
  }
  if (d.size() > length) d.resize(length);
  return d;
}

UsbControlResult Answer(std::vector<uint8_t> data, uint16_t length) {
  if (data.size() > length) data.resize(length);
  return {UsbControlResult::Data, std::move(data)};
}

}  // namespace

UsbCardDescriptors DescribeCard(VirtualCard& card, CardMode mode) {
  UsbCardDescriptors d;
  const VirtualCardConfig& config = card.config();
  if (mode == CardMode::Running) {
    d.device = DeviceDescriptor(config.running.vendorId, config.running.productId,
                                config.running.bcdDevice, 1, config.productStringIndex);
    d.interfaceClass = 0xFF;
    d.configuration = {9, kDescriptorConfiguration, 18, 0, 1, 1, 0, 0x80, 50,
                       9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    return d;
  }
  d.hid = true;
  HidAttributes attributes = card.hidAttributes();
  d.device = DeviceDescriptor(attributes.vendorId, attributes.productId, attributes.versionNumber,
                              1, 2);
  if (mode == CardMode::BootRom) {
    // The boot ROM's serial-download HID reports (i.MX RT1050 reference
    // manual, "Serial Downloader", USB: the HID report table): report 1 the
    // 16-byte SDP command (the block in bytes 1-16 of the tool's report) and
    // report 2 up to 1024 bytes of data from the host; report 3 the 4-byte
    // HAB security configuration and report 4 up to 64 bytes of answer from
    // the device. So hidraw hands the security report over as 5 bytes, id
    // included.
    d.report = ReportDescriptor(16, 1024, 4, 64);
  } else {
    // Ours declares every report at its longest (docs/flashloader.md).
    d.report = ReportDescriptor(1024, 1024, 64, 64);
  }
  d.interfaceClass = 3;
  const uint16_t reportLength = static_cast<uint16_t>(d.report.size());
  d.configuration = {9, kDescriptorConfiguration, 34, 0, 1, 1, 0, 0xC0, 50,
                     // interface 0: HID, no boot subclass, one endpoint
                     9, 4, 0, 0, 1, 3, 0, 0, 0,
                     // HID 1.11, one report descriptor
                     9, kDescriptorHid, 0x11, 0x01, 0, 1, kDescriptorReport,
                     static_cast<uint8_t>(reportLength), static_cast<uint8_t>(reportLength >> 8),
                     // interrupt IN, 64-byte packets, every microframe
                     7, 5, kCardInterruptIn, 3, kCardInterruptPacket, 0, 1};
  return d;
}

UsbControlResult AnswerCardControl(VirtualCard& card, const UsbCardDescriptors& descriptors,
                                   uint64_t generation, const UsbSetup& setup,
                                   const std::vector<uint8_t>& out) {
  const uint8_t type = setup.requestType & 0x60, recipient = setup.requestType & 0x1F;
  const bool in = (setup.requestType & 0x80) != 0;
  const uint8_t descriptorType = static_cast<uint8_t>(setup.value >> 8);
  const uint8_t descriptorIndex = static_cast<uint8_t>(setup.value);
  if (type == 0 && in && setup.request == kGetDescriptor) {
    if (recipient == 0 && descriptorType == kDescriptorDevice) {
      return Answer(descriptors.device, setup.length);
    }
    if (recipient == 0 && descriptorType == kDescriptorConfiguration && descriptorIndex == 0) {
      return Answer(descriptors.configuration, setup.length);
    }
    if (recipient == 0 && descriptorType == kDescriptorString) {
      if (!descriptors.hid) {
        std::vector<uint8_t> text;
        switch (card.GetStringDescriptor(descriptorIndex, setup.index, setup.length, &text)) {
          case VirtualCard::ControlOutcome::Answered: return Answer(text, setup.length);
          case VirtualCard::ControlOutcome::ModeSwitch:
          case VirtualCard::ControlOutcome::NotPresent: return {UsbControlResult::LeftTheBus, {}};
          case VirtualCard::ControlOutcome::Stalled: return {};
        }
      }
      if (descriptorIndex == 0) return Answer({4, kDescriptorString, 0x09, 0x04}, setup.length);
      if (descriptorIndex == 1) return Answer(StringDescriptor(card.manufacturerString(), setup.length), setup.length);
      if (descriptorIndex == 2) return Answer(StringDescriptor(card.productString(), setup.length), setup.length);
      return {};
    }
    if (descriptors.hid && recipient == 1 && setup.index == 0) {
      if (descriptorType == kDescriptorReport) return Answer(descriptors.report, setup.length);
      if (descriptorType == kDescriptorHid) {
        return Answer(std::vector<uint8_t>(descriptors.configuration.begin() + 18,
                                           descriptors.configuration.begin() + 27),
                      setup.length);
      }
    }
    return {};
  }
  if (type == 0 && in && setup.request == kGetStatus) return Answer({0, 0}, setup.length);
  if (type == 0 && in && setup.request == kGetInterface && recipient == 1) {
    return Answer({0}, setup.length);
  }
  if (type == 0 && !in && setup.request == kClearFeature) return {UsbControlResult::Data, {}};
  if (descriptors.hid && type == 0x20 && recipient == 1 && !in) {
    if (setup.request == kHidSetIdle) return {UsbControlResult::Data, {}};
    // An output report: report type 2 in the high byte, the id in the low
    // byte, the report itself (id first, as hidraw writes it) as the data.
    if (setup.request == kHidSetReport && descriptorType == 2 && !out.empty()) {
      if (!card.ReceiveOutputReport(generation, out.data(), out.size())) {
        return {UsbControlResult::LeftTheBus, {}};
      }
      return {UsbControlResult::Data, {}};
    }
  }
  return {};
}

std::vector<std::vector<uint8_t>> SplitIntoPackets(const std::vector<uint8_t>& report,
                                                   size_t packetSize) {
  std::vector<std::vector<uint8_t>> packets;
  size_t at = 0;
  do {
    size_t take = std::min(packetSize, report.size() - at);
    packets.emplace_back(report.begin() + at, report.begin() + at + take);
    at += take;
    if (take < packetSize) return packets;
  } while (at < report.size());
  packets.emplace_back();  // the report filled its last packet
  return packets;
}

}  // namespace talvox
