// The "检测" walk's host interface over a flat list of USB devices, as libusb
// gives them on Linux: each device with its bus number and the port numbers
// from the root hub down. Linux has no host controller objects to open, so
// the mapping is thin:
//   - host controller n is the n-th root hub in bus-number order (one per
//     bus; an xHCI controller shows as two buses);
//   - hubs are named as sysfs names them: "usb3" for the root hub of bus 3,
//     "3-1.4" for the hub on port 4 of the hub on port 1; a name that names
//     no hub of the list does not open;
//   - a hub's port count is the highest port that has a device on it (ports
//     beyond it have nothing connected, which the walk skips anyway);
//   - the string requests go to the device itself, which is opened for them.
// The walk's rules stay in device/usb_walk.cpp; the libusb binding only lists
// devices, opens them and sends the control transfer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/usb_walk.h"

namespace talvox {

struct ListedUsbDevice {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;  // from the root hub down; empty for the root hub
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t iProduct = 0;
  bool isHub = false;  // bDeviceClass 9
};

enum class UsbOpenResult { Opened, NoPermission, Failed };

// What the bus needs from the host's USB library. Devices are named by their
// index in the last List().
class UsbDeviceAccess {
 public:
  virtual ~UsbDeviceAccess() = default;
  // A fresh snapshot of the present devices. False when there is none to be
  // had (no USB library, no usbfs).
  virtual bool List(std::vector<ListedUsbDevice>* devices) = 0;
  // Opens device `index` (kept open until the next List or the end).
  virtual UsbOpenResult Open(size_t index) = 0;
  // GET_DESCRIPTOR(string `descriptorIndex`, `language`) with wLength
  // `length` into a buffer of `length` bytes, with a bounded time-out. False
  // when the device could not be opened or did not answer.
  virtual bool RequestStringDescriptor(size_t index, uint8_t descriptorIndex, uint16_t language,
                                       uint16_t length) = 0;
};

// sysfs-style names.
std::string ListedUsbDeviceName(const ListedUsbDevice& device);

class ListedUsbBus : public UsbHostBus {
 public:
  ListedUsbBus(std::unique_ptr<UsbDeviceAccess> access, uint16_t language);

  bool GetRootHubName(int number, std::string* name) override;
  std::unique_ptr<UsbHub> OpenHub(const std::string& name) override;
  uint16_t DefaultLanguageId() override { return language_; }
  std::vector<std::string> InaccessibleCards() override { return denied_; }
  std::string AccessHint() override;

 private:
  class Hub;
  // Index of the device named `name`, or -1.
  int Find(const std::string& name) const;
  // Index of the device on `port` of hub `hub`, or -1.
  int Child(size_t hub, int port) const;
  bool MayOpen(size_t index);

  std::unique_ptr<UsbDeviceAccess> access_;
  uint16_t language_;
  bool listed_ = false;
  std::vector<ListedUsbDevice> devices_;
  std::vector<size_t> rootHubs_;  // indexes, by bus number
  std::map<size_t, UsbOpenResult> opened_;
  std::vector<std::string> denied_;
};

// The system's default language as a USB language id, from the system
// locale (LANG in /etc/locale.conf, then /etc/default/locale, under `root`);
// 0x0409 when none can be had.
uint16_t SystemLanguageId(const std::string& root = "");
// The language id of a locale name ("zh_CN.UTF-8"); 0 when unknown.
uint16_t LanguageIdForLocale(const std::string& locale);

// The libusb binding; null when libusb cannot start.
std::unique_ptr<UsbDeviceAccess> CreateLibusbAccess();

}  // namespace talvox
