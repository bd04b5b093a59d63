#include "device/usb_walk.h"

#include <vector>

namespace talvox {

bool IsKnownCard(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice) {
  for (const KnownCardIdentity& card : kKnownCards) {
    if (card.vendorId == vendorId && card.productId == productId && card.bcdDevice == bcdDevice) {
      return true;
    }
  }
  return false;
}

int WalkHub(UsbHostBus& bus, const std::string& name) {
  std::unique_ptr<UsbHub> hub = bus.OpenHub(name);
  if (!hub) return 0;
  int ports = hub->PortCount();
  if (ports < 1) return 0;
  uint16_t language = bus.DefaultLanguageId();
  int count = 0;
  for (int port = 1; port <= ports; ++port) {
    UsbPortInfo info;
    if (!hub->GetPortInfo(port, &info) || !info.connected) continue;
    // Every connected device that may be opened, hubs included, is first
    // asked for its product string; the answer is not used.
    const bool mayOpen = hub->MayOpenDevice(port);
    if (mayOpen) hub->RequestStringDescriptor(port, info.iProduct, language, kProductStringLength);
    if (info.isHub) {
      // The descent needs no access to the hub's own device.
      std::string child;
      if (hub->GetAttachedHubName(port, &child)) count += WalkHub(bus, child);
    } else if (IsKnownCard(info.vendorId, info.productId, info.bcdDevice)) {
      if (!mayOpen) continue;  // nothing can be sent to it, so it is not counted
      // Counted whatever the outcome: a card that reboots at once may never
      // complete the request.
      hub->RequestStringDescriptor(port, kModeSwitchIndex, language, kModeSwitchLength);
      ++count;
    }
  }
  return count;
}

int DetectAndSwitchCards(UsbHostBus& bus) {
  int count = 0;
  for (int number = 0; number < kMaxHostControllers; ++number) {
    std::string rootHub;
    if (!bus.GetRootHubName(number, &rootHub)) continue;
    count += WalkHub(bus, rootHub);
  }
  return count;
}

int SwitchLayerCards(DeviceLayer& layer, uint16_t language) {
  std::vector<UsbDeviceEntry> devices;
  if (!layer.EnumerateUsbDevices(&devices)) return 0;
  int count = 0;
  for (const UsbDeviceEntry& device : devices) {
    layer.RequestStringDescriptor(device.path, device.iProduct, language, kProductStringLength);
    if (!IsKnownCard(device.vendorId, device.productId, device.bcdDevice)) continue;
    layer.RequestStringDescriptor(device.path, kModeSwitchIndex, language, kModeSwitchLength);
    ++count;
  }
  return count;
}

}  // namespace talvox
