// Finding the card and telling boot ROM from flashloader.
#pragma once

#include <cstdint>
#include <string>

#include "device/hid_device.h"

namespace talvox {

enum DeviceMode : int {
  ModeNone = 0,         // no interface passed the identification
  ModeBootRom = 1,      // found; the mode register did not read the signature
  ModeFlashloader = 2,  // found; the mode register read 0xA5B60001
};

// The card's identity: the i.MX RT boot ROM's HID device, which the
// flashloader copies. The strings carry their blanks exactly.
constexpr uint16_t kCardVendorId = 0x1FC9;
constexpr uint16_t kCardProductIdA = 0x0130;
constexpr uint16_t kCardProductIdB = 0x0135;
constexpr const char* kCardManufacturer = "NXP      SemiConductors Inc ";
constexpr const char* kCardProduct = "SE Blank RT Family ";
constexpr uint32_t kModeRegisterAddress = 0x400FC010;
constexpr uint32_t kFlashloaderSignature = 0xA5B60001;

// The chip's unique ID: fuse words CFG0 and CFG1 (bank 0, words 1 and 2) of
// the i.MX RT1050's OCOTP, read through their shadow registers at OCOTP base
// 0x401F4000 + 0x410 and + 0x420 (reference manual, OCOTP memory map). The
// boot ROM's READ_REGISTER reads any address; our flashloader answers only
// the mode register, so a card found running a flashloader has no ID to tell.
constexpr uint32_t kOcotpCfg0Address = 0x401F4410;
constexpr uint32_t kOcotpCfg1Address = 0x401F4420;

// DevicePath, the interface path the last probe found, holds 1024 UTF-16 units
// with its terminator, as the Windows dialog has always kept it; a longer path
// could not be opened again from it, so the probe passes it over.
constexpr size_t kDevicePathCapacity = 1024;

// Number of UTF-16 code units `utf8` takes.
size_t Utf16Length(const std::string& utf8);

// What the identification found out about one interface (for `talvox list`).
struct InterfaceReport {
  std::string path;
  std::string port;            // DeviceLayer::PortOf; empty when unknown
  bool opened = false;
  bool haveAttributes = false;
  HidAttributes attributes;
  bool haveCaps = false;
  HidCaps caps;
  std::string manufacturer;
  std::string product;
  bool isCard = false;         // passed every identification rule
  bool pathTooLong = false;    // would not fit DevicePath
  bool registerRead = false;   // the mode register answered
  uint32_t registerValue = 0;
  DeviceMode mode = ModeNone;  // for a card: its mode
  std::string uid;             // a boot-ROM card's chip ID (ChipUidText); empty: unknown
};

// Identifies one opened interface by the card rules (IDs, report lengths, the
// two strings; only the product string where the stack gives no manufacturer
// string, HidDevice::HasManufacturerString). Fills the identity fields of
// `report`.
bool IdentifyCard(HidDevice& device, InterfaceReport* report);

// One READ_REGISTER of the mode register on the probe's own reports: one
// 1025-byte command, two 65-byte answers; the value is bytes 1-4 of the second,
// little-endian. No transfer is cancelled here; the caller closes the device.
bool ReadModeRegister(HidDevice& device, uint32_t* value);

// The chip's unique ID from a card in boot-ROM mode: two READ_REGISTER
// commands (CFG0, CFG1), each answered by the security report with the open
// HAB state and then a report 4 with the value. False when either answer is
// missing or malformed, or both words read 0 (no ID burnt: nothing to tell
// the unit by); no transfer is cancelled here.
bool ReadChipUid(HidDevice& device, uint64_t* uid);
// The ID as the records, the JSON output and `--uid` spell it: CFG1 then
// CFG0, 16 upper-case hex digits.
std::string ChipUidText(uint64_t uid);

// Searches the present HID interfaces for the card; the first that passes is
// the card and later ones are not opened. Empties *devicePath first and fills
// it with the card's path when found. An interface whose path does not fit
// kDevicePathCapacity is passed over (it could not be reopened from the buffer).
DeviceMode ProbeDeviceMode(DeviceLayer& layer, std::string* devicePath);

// The probe of a job that has chosen its card and waits for it to come back
// (re-enumerated as the flashloader): only the card at `port`
// (DeviceLayer::PortOf) is taken; interfaces elsewhere are not even opened,
// so another card's traffic is never disturbed. With `port` empty (a layer
// that cannot tell ports) a card is taken only when it is the one card
// present: between several, this probe does not guess and returns ModeNone.
DeviceMode ProbeCardAt(DeviceLayer& layer, const std::string& port, std::string* devicePath);

// Whether an interface other than `cardPath` passes the card's
// identification (no transfer is made: nothing reaches the cards).
bool OtherCardPresent(DeviceLayer& layer, const std::string& cardPath);

// Like ProbeDeviceMode, but examines every interface and reports each one,
// card or not; for listing. Reads the mode register of every card it finds,
// and the chip ID of every card in boot-ROM mode.
std::vector<InterfaceReport> SurveyInterfaces(DeviceLayer& layer);

}  // namespace talvox
