// The null backend: enumerates no devices and opens none. It stands in where
// the host's backend has not been written, so that the virtual cards still
// work through the same code path.
#include "device/platform.h"
#include "device/usb_walk.h"

namespace talvox {
namespace {

class NullDeviceLayer : public DeviceLayer {
 public:
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    return true;
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string&) override { return nullptr; }
};

}  // namespace

std::unique_ptr<DeviceLayer> CreatePlatformDeviceLayer() {
  return std::make_unique<NullDeviceLayer>();
}

const char* PlatformDeviceLayerName() { return "null"; }

// No USB tree to walk: "检测" reaches virtual cards only.
std::unique_ptr<UsbHostBus> CreatePlatformUsbBus() { return nullptr; }

}  // namespace talvox
