// The Linux backend as the build's platform: hidraw interfaces for the probe
// and the engine, libusb for the "检测" walk.
#include "device/linux/hidraw_layer.h"
#include "device/linux/usb_list_bus.h"
#include "device/platform.h"
#include "device/usb_walk.h"

namespace talvox {

std::unique_ptr<DeviceLayer> CreatePlatformDeviceLayer() { return CreateLinuxHidLayer(); }

const char* PlatformDeviceLayerName() { return "linux"; }

// Without libusb (no usbfs) the bus lists no device and the walk counts 0.
std::unique_ptr<UsbHostBus> CreatePlatformUsbBus() {
  return std::make_unique<ListedUsbBus>(CreateLibusbAccess(), SystemLanguageId());
}

}  // namespace talvox
