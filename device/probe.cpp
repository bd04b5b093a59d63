// The mode probe: find the card among the present HID interfaces by the boot
// ROM's identity, then read one register to tell boot ROM from flashloader.
#include "device/probe.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"

namespace talvox {

size_t Utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    uint8_t byte = static_cast<uint8_t>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += (byte >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

bool IdentifyCard(HidDevice& device, InterfaceReport* report) {
  report->haveAttributes = device.GetAttributes(&report->attributes);
  if (!report->haveAttributes) return false;
  const HidAttributes& a = report->attributes;
  if (a.vendorId != kCardVendorId) return false;
  if (a.productId != kCardProductIdA && a.productId != kCardProductIdB) return false;

  report->haveCaps = device.GetCaps(&report->caps);
  if (!report->haveCaps) return false;
  if (report->caps.inputReportByteLength != kInputReportLength ||
      report->caps.outputReportByteLength != kOutputReportLength) {
    return false;
  }

  // The reads' success is not tested: a failed read leaves an empty string,
  // which then fails the comparison like any other wrong string. Where the
  // stack cannot give the manufacturer string at all (WebHID), the IDs, the
  // report lengths and the product string have to do: a rule that cannot be
  // applied there must not lose the card.
  const bool manufacturerKnown = device.HasManufacturerString();
  if (manufacturerKnown && !device.GetManufacturerString(&report->manufacturer)) {
    report->manufacturer.clear();
  }
  if (!device.GetProductString(&report->product)) report->product.clear();
  if (report->product != kCardProduct) return false;
  return !manufacturerKnown || report->manufacturer == kCardManufacturer;
}

namespace {

// One READ_REGISTER of a 32-bit register on the probe's own reports: one
// 1025-byte command, two 65-byte answers; the value is bytes 1-4 of the
// second, little-endian. `strict`: the first answer must be the security
// report with the open HAB state and the second a report 4.
bool ReadRegister(HidDevice& device, uint32_t address, bool strict, uint32_t* value) {
  uint8_t out[kOutputReportLength] = {};
  out[0] = 0x01;  // command report
  out[1] = 0x01;  // READ_REGISTER 0x0101
  out[2] = 0x01;
  PutBe32(out + 3, address);
  out[7] = 0x20;  // 32-bit access
  PutBe32(out + 8, 1);  // count

  // Good when done at once, or done within the wait with the whole report.
  auto good = [](const TransferOutcome& t, size_t length) {
    return t.completed && (t.immediate || t.transferred >= length);
  };
  if (!good(device.WriteReport(out, sizeof out, kReportTimeoutMs), sizeof out)) return false;

  uint8_t in[kInputReportLength];
  for (int i = 0; i < 2; ++i) {
    std::memset(in, 0, sizeof in);
    if (!good(device.ReadReport(in, sizeof in, kReportTimeoutMs), sizeof in)) return false;
    if (strict && i == 0 && (in[0] != 3 || in[1] != 0x56 || in[2] != 0x78 || in[3] != 0x78 ||
                             in[4] != 0x56)) {
      return false;
    }
  }
  if (strict && in[0] != 4) return false;
  *value = GetLe32(in + 1);
  return true;
}

}  // namespace

bool ReadModeRegister(HidDevice& device, uint32_t* value) {
  // The boot ROM's status (HAB) report is not examined, nor the report id of
  // the value: the probe only tells the two modes apart.
  return ReadRegister(device, kModeRegisterAddress, false, value);
}

bool ReadChipUid(HidDevice& device, uint64_t* uid) {
  uint32_t cfg0 = 0, cfg1 = 0;
  if (!ReadRegister(device, kOcotpCfg0Address, true, &cfg0) ||
      !ReadRegister(device, kOcotpCfg1Address, true, &cfg1)) {
    return false;
  }
  if (cfg0 == 0 && cfg1 == 0) return false;
  *uid = uint64_t{cfg1} << 32 | cfg0;
  return true;
}

std::string ChipUidText(uint64_t uid) { return HexDigits(uid, 16); }

namespace {

// Opens and examines one interface. Returns the device when it is the card.
std::unique_ptr<HidDevice> Examine(DeviceLayer& layer, const std::string& path,
                                   InterfaceReport* report) {
  report->path = path;
  std::unique_ptr<HidDevice> device = layer.OpenHidInterface(path);
  report->opened = device != nullptr;
  if (!device) return nullptr;
  if (!IdentifyCard(*device, report)) return nullptr;
  report->isCard = true;
  return device;
}

DeviceMode ModeOf(HidDevice& device, InterfaceReport* report) {
  uint32_t value = 0;
  report->registerRead = ReadModeRegister(device, &value);
  report->registerValue = value;
  // A failed read leaves 0, which is not the signature: boot ROM.
  report->mode = value == kFlashloaderSignature ? ModeFlashloader : ModeBootRom;
  return report->mode;
}

}  // namespace

DeviceMode ProbeDeviceMode(DeviceLayer& layer, std::string* devicePath) {
  devicePath->clear();
  std::vector<std::string> paths;
  if (!layer.EnumerateHidInterfaces(&paths)) return ModeNone;
  for (const std::string& path : paths) {
    // DevicePath holds 1023 UTF-16 units and its terminator. A longer path
    // would be cut and could not be opened again by the stages, so such an
    // interface is passed over instead of being reported as the card.
    if (Utf16Length(path) >= kDevicePathCapacity) continue;
    InterfaceReport report;
    std::unique_ptr<HidDevice> device = Examine(layer, path, &report);
    if (!device) continue;
    DeviceMode mode = ModeOf(*device, &report);
    device.reset();  // the probe holds the card only while it runs
    *devicePath = path;
    return mode;
  }
  return ModeNone;
}

DeviceMode ProbeCardAt(DeviceLayer& layer, const std::string& port, std::string* devicePath) {
  devicePath->clear();
  std::vector<std::string> paths;
  if (!layer.EnumerateHidInterfaces(&paths)) return ModeNone;
  std::unique_ptr<HidDevice> card;
  InterfaceReport report;
  for (const std::string& path : paths) {
    if (Utf16Length(path) >= kDevicePathCapacity) continue;
    if (!port.empty() && layer.PortOf(path) != port) continue;
    InterfaceReport examined;
    std::unique_ptr<HidDevice> device = Examine(layer, path, &examined);
    if (!device) continue;
    if (card) return ModeNone;  // a second card: which one is ours is unknown
    card = std::move(device);
    report = std::move(examined);
    if (!port.empty()) break;
  }
  if (!card) return ModeNone;
  const DeviceMode mode = ModeOf(*card, &report);
  card.reset();
  *devicePath = report.path;
  return mode;
}

bool OtherCardPresent(DeviceLayer& layer, const std::string& cardPath) {
  std::vector<std::string> paths;
  if (!layer.EnumerateHidInterfaces(&paths)) return false;
  for (const std::string& path : paths) {
    InterfaceReport report;
    if (path != cardPath && Examine(layer, path, &report)) return true;
  }
  return false;
}

std::vector<InterfaceReport> SurveyInterfaces(DeviceLayer& layer) {
  std::vector<InterfaceReport> reports;
  std::vector<std::string> paths;
  if (!layer.EnumerateHidInterfaces(&paths)) return reports;
  for (const std::string& path : paths) {
    InterfaceReport report;
    report.port = layer.PortOf(path);
    report.pathTooLong = Utf16Length(path) >= kDevicePathCapacity;
    std::unique_ptr<HidDevice> device = Examine(layer, path, &report);
    if (device && ModeOf(*device, &report) == ModeBootRom && report.registerRead) {
      uint64_t uid = 0;
      if (ReadChipUid(*device, &uid)) report.uid = ChipUidText(uid);
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace talvox
