// "检测": find TALVOX cards that run their audio firmware anywhere in the USB
// tree and send each one the GET_DESCRIPTOR(string 0xD9) request that makes it
// reboot into the chip's boot ROM, where the mode probe finds it.
//
// The walk's rules live here, in portable code, over a small interface of host
// controllers and hubs. Each platform binds that interface thinly (Windows:
// \\.\HCDn and the hub I/O controls; Linux: libusb); tests bind it to a
// simulated tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"

namespace talvox {

// Host controllers numbered 0 to 9 are visited; 10 and above never are.
constexpr int kMaxHostControllers = 10;
// The mode-switch request: string descriptor index 0xD9 with a length field of
// 564. The length is what the card's firmware looks for; it is sent as is even
// where the answer buffer is smaller.
constexpr uint8_t kModeSwitchIndex = 0xD9;
constexpr uint16_t kModeSwitchLength = 564;
// The product-string request that every connected device gets first.
constexpr uint16_t kProductStringLength = 255;

// The running firmware's identity: all three fields must match one row.
struct KnownCardIdentity {
  uint16_t vendorId;
  uint16_t productId;
  uint16_t bcdDevice;
};
constexpr KnownCardIdentity kKnownCards[] = {
    {0x20B1, 0x0008, 0x06C5},
    {0x152A, 0x85DD, 0x06F2},
};
bool IsKnownCard(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice);

// What a hub says about the device on one of its ports.
struct UsbPortInfo {
  bool connected = false;  // ConnectionStatus == DeviceConnected
  bool isHub = false;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t iProduct = 0;
};

// An open hub. Ports are numbered from 1.
class UsbHub {
 public:
  virtual ~UsbHub() = default;
  // bNumberOfPorts of the hub descriptor; -1 when the hub could not be asked.
  virtual int PortCount() = 0;
  // False when the port could not be asked (the port is then skipped).
  virtual bool GetPortInfo(int port, UsbPortInfo* info) = 0;
  // The symbolic name of the hub attached to `port`; false when there is none
  // or it could not be had. An empty name is a name (the walk then tries the
  // bare prefix).
  virtual bool GetAttachedHubName(int port, std::string* name) = 0;
  // One GET_DESCRIPTOR(string) request through the hub to the device on
  // `port`: wValue 0x0300 | index, wIndex `language`, wLength `length` (255
  // when 0). The answer is not used. False when it could not be sent or the
  // device refused it.
  virtual bool RequestStringDescriptor(int port, uint8_t index, uint16_t language,
                                       uint16_t length) = 0;
  // False when the device on `port` is there but this process may not open it
  // for lack of permission (Linux without the udev rules). It then gets no
  // request, and a card there is not counted: no request was sent to it.
  // Hosts that reach every device through the hub keep the default.
  virtual bool MayOpenDevice(int port) {
    (void)port;
    return true;
  }
};

// The host's controllers and how to open hubs by name.
class UsbHostBus {
 public:
  virtual ~UsbHostBus() = default;
  // The root hub name of host controller `number` (0..9); false when the
  // controller cannot be opened or asked. The controller is closed again
  // before this returns, so no handle stays open during the walk.
  virtual bool GetRootHubName(int number, std::string* name) = 0;
  // Opens a hub by the symbolic name a controller or parent hub reported.
  // Null when the open fails.
  virtual std::unique_ptr<UsbHub> OpenHub(const std::string& name) = 0;
  // The language id of the string requests (the system's default language).
  virtual uint16_t DefaultLanguageId() = 0;
  // The known cards the last walk found but could not open for lack of
  // permission (by a name the user can tell them by), so that the user can be
  // told how to get access. Default: none.
  virtual std::vector<std::string> InaccessibleCards() { return {}; }
  // How to get that access; empty where there is no such fix.
  virtual std::string AccessHint() { return {}; }
};

// Walks every host controller 0..9, its root hub and every hub below it, and
// sends the mode-switch request to each attached device that is a known card.
// Returns how many cards were sent the request (counted whether or not the
// request succeeded). Every failure skips the item where it happens.
int DetectAndSwitchCards(UsbHostBus& bus);

// Walks one hub and the hubs below it; the hub stays open during the descent.
int WalkHub(UsbHostBus& bus, const std::string& name);

// The same rules for the running cards a device layer knows outside the USB
// tree (virtual cards): the product-string request to each, then the
// mode-switch request to each known card. Returns how many were sent it.
int SwitchLayerCards(DeviceLayer& layer, uint16_t language);

}  // namespace talvox
