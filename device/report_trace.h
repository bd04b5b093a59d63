// A tap on the report channel: a device layer over another one whose opened
// interfaces pass every report through unchanged and tell an observer about
// it (direction, report id, length, the bytes). The command line's --verbose
// prints these; nothing in the job changes with a tap in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"

namespace talvox {

struct TracedReport {
  enum Direction { kToCard, kFromCard } direction = kToCard;
  const std::string* path = nullptr;  // the interface the report went through
  bool completed = false;             // false: timed out or failed (no bytes)
  size_t length = 0;                  // bytes moved, report id included
  const uint8_t* bytes = nullptr;     // `length` bytes; bytes[0] is the report id
};

using ReportTap = std::function<void(const TracedReport&)>;

class TracedDeviceLayer : public DeviceLayer {
 public:
  TracedDeviceLayer(DeviceLayer& inner, ReportTap tap) : inner_(inner), tap_(std::move(tap)) {}

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    return inner_.EnumerateHidInterfaces(paths);
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override;
  std::string PortOf(const std::string& path) override { return inner_.PortOf(path); }
  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    return inner_.EnumerateUsbDevices(devices);
  }
  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    return inner_.RequestStringDescriptor(path, index, language, length);
  }
  std::vector<InaccessibleDevice> InaccessibleDevices() override { return inner_.InaccessibleDevices(); }
  std::string AccessHint() override { return inner_.AccessHint(); }

 private:
  DeviceLayer& inner_;
  ReportTap tap_;
};

// A report's bytes as a trace line shows them: "01 00 0C 0C" up to `shown`
// bytes ("… (另有 N 字节)" for more), the zero fill at the end as a count
// ("+ 60 个 00").
std::string ReportBytesText(const uint8_t* bytes, size_t length, size_t shown);

}  // namespace talvox
