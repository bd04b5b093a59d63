#include "device/hid_device.h"

#include <algorithm>
#include <cstring>

namespace talvox {

size_t PadInputReport(uint8_t* report, size_t got, size_t room, size_t inputReportLength) {
  const size_t whole = std::min(inputReportLength, room);
  if (got >= whole) return got;
  std::memset(report + got, 0, whole - got);
  return whole;
}

bool CompositeDeviceLayer::EnumerateHidInterfaces(std::vector<std::string>* paths) {
  paths->clear();
  owners_.clear();
  bool any = false;
  for (DeviceLayer* layer : layers_) {
    std::vector<std::string> found;
    if (!layer->EnumerateHidInterfaces(&found)) continue;
    any = true;
    for (auto& path : found) {
      owners_.emplace_back(path, layer);
      paths->push_back(std::move(path));
    }
  }
  return any || layers_.empty();
}

DeviceLayer* CompositeDeviceLayer::Owner(const std::string& path) {
  for (const auto& [known, layer] : owners_) {
    if (known == path) return layer;
  }
  return nullptr;
}

std::unique_ptr<HidDevice> CompositeDeviceLayer::OpenHidInterface(const std::string& path) {
  if (DeviceLayer* layer = Owner(path)) return layer->OpenHidInterface(path);
  // A path from an earlier enumeration: any layer that can open it may.
  for (DeviceLayer* layer : layers_) {
    if (auto device = layer->OpenHidInterface(path)) return device;
  }
  return nullptr;
}

std::string CompositeDeviceLayer::PortOf(const std::string& path) {
  DeviceLayer* owner = Owner(path);
  return owner ? owner->PortOf(path) : std::string();
}

bool CompositeDeviceLayer::EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) {
  devices->clear();
  bool any = false;
  for (DeviceLayer* layer : layers_) {
    std::vector<UsbDeviceEntry> found;
    if (!layer->EnumerateUsbDevices(&found)) continue;
    any = true;
    for (auto& entry : found) {
      // Asked again and again (the dialog re-probes), the table must not grow.
      if (!Owner(entry.path)) owners_.emplace_back(entry.path, layer);
      devices->push_back(std::move(entry));
    }
  }
  return any || layers_.empty();
}

bool CompositeDeviceLayer::RequestStringDescriptor(const std::string& path, uint8_t index,
                                                   uint16_t language, uint16_t length) {
  if (DeviceLayer* layer = Owner(path)) {
    return layer->RequestStringDescriptor(path, index, language, length);
  }
  return false;
}

std::vector<InaccessibleDevice> CompositeDeviceLayer::InaccessibleDevices() {
  std::vector<InaccessibleDevice> all;
  for (DeviceLayer* layer : layers_) {
    for (auto& device : layer->InaccessibleDevices()) all.push_back(std::move(device));
  }
  return all;
}

std::string CompositeDeviceLayer::AccessHint() {
  for (DeviceLayer* layer : layers_) {
    std::string hint = layer->AccessHint();
    if (!hint.empty()) return hint;
  }
  return {};
}

PortSelectedLayer::PortSelectedLayer(DeviceLayer& inner, std::vector<std::string> ports)
    : inner_(inner), selected_([ports = std::move(ports)](const std::string& port) {
        return !port.empty() && std::find(ports.begin(), ports.end(), port) != ports.end();
      }) {}

bool PortSelectedLayer::EnumerateHidInterfaces(std::vector<std::string>* paths) {
  paths->clear();
  std::vector<std::string> found;
  if (!inner_.EnumerateHidInterfaces(&found)) return false;
  for (std::string& path : found) {
    if (Selected(inner_.PortOf(path))) paths->push_back(std::move(path));
  }
  return true;
}

std::unique_ptr<HidDevice> PortSelectedLayer::OpenHidInterface(const std::string& path) {
  return Selected(inner_.PortOf(path)) ? inner_.OpenHidInterface(path) : nullptr;
}

bool PortSelectedLayer::EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) {
  devices->clear();
  std::vector<UsbDeviceEntry> found;
  if (!inner_.EnumerateUsbDevices(&found)) return false;
  for (UsbDeviceEntry& entry : found) {
    if (Selected(entry.port)) devices->push_back(std::move(entry));
  }
  return true;
}

bool PortSelectedLayer::RequestStringDescriptor(const std::string& path, uint8_t index,
                                                uint16_t language, uint16_t length) {
  return Selected(inner_.PortOf(path)) &&
         inner_.RequestStringDescriptor(path, index, language, length);
}

}  // namespace talvox
