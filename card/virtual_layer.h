// The in-process device layer of virtual cards. Each card appears as
// "virtual:NAME": as a HID interface while it runs the boot ROM or the
// flashloader, as a USB device (EnumerateUsbDevices) while it runs its
// firmware, and nowhere while it re-enumerates. Handles drive the card
// synchronously on the caller's thread; a transfer that will never complete
// sleeps its time-out on the card's Clock and fails, so tests on a
// VirtualClock take no real time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"
#include "card/virtual_card.h"
#include "device/served/card_wire.h"

namespace talvox {


class VirtualCardLayer : public DeviceLayer {
 public:
  // Cards added without a clock of their own use `clock`.
  explicit VirtualCardLayer(Clock& clock = SystemClock()) : clock_(clock) {}

  // Adds a card named config.name (unique; must not begin with '/', which
  // socket cards use). Returns it; it lives as long as the layer or an open
  // handle on it.
  VirtualCard& AddCard(const VirtualCardConfig& config);
  // Adds a card made elsewhere.
  VirtualCard& AddCard(std::shared_ptr<VirtualCard> card);
  VirtualCard* FindCard(const std::string& name);
  const std::vector<std::shared_ptr<VirtualCard>>& cards() const { return cards_; }
  static std::string PathFor(const std::string& name) { return kVirtualPathPrefix + name; }

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override;
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override;
  std::string PortOf(const std::string& path) override;
  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override;
  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override;

 private:
  std::shared_ptr<VirtualCard> CardForPath(const std::string& path);
  Clock& clock_;
  std::vector<std::shared_ptr<VirtualCard>> cards_;
};

}  // namespace talvox
