// The libusb-1.0 binding of the "检测" walk: lists the devices with their
// port paths, opens them and sends the string-descriptor requests. Nothing
// else; the mapping onto hubs and ports is in usb_list_bus.cpp.
#include <libusb.h>

#include <vector>

#include "device/linux/usb_list_bus.h"

namespace talvox {
namespace {

// Every control transfer of the walk is bounded; a card that reboots on the
// mode switch may never answer it.
constexpr unsigned kControlTimeoutMs = 1000;

class LibusbAccess : public UsbDeviceAccess {
 public:
  explicit LibusbAccess(libusb_context* context) : context_(context) {}
  ~LibusbAccess() override {
    Release();
    libusb_exit(context_);
  }

  bool List(std::vector<ListedUsbDevice>* devices) override {
    devices->clear();
    Release();
    ssize_t count = libusb_get_device_list(context_, &list_);
    if (count < 0) {
      list_ = nullptr;
      return false;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = list_[i];
      libusb_device_descriptor descriptor;
      if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
      ListedUsbDevice entry;
      entry.bus = libusb_get_bus_number(device);
      uint8_t ports[8];
      int depth = libusb_get_port_numbers(device, ports, sizeof ports);
      if (depth < 0) continue;
      entry.ports.assign(ports, ports + depth);
      entry.vendorId = descriptor.idVendor;
      entry.productId = descriptor.idProduct;
      entry.bcdDevice = descriptor.bcdDevice;
      entry.iProduct = descriptor.iProduct;
      entry.isHub = descriptor.bDeviceClass == LIBUSB_CLASS_HUB;
      devices->push_back(entry);
      listed_.push_back(device);
      handles_.push_back(nullptr);
    }
    return true;
  }

  UsbOpenResult Open(size_t index) override {
    if (index >= listed_.size()) return UsbOpenResult::Failed;
    if (handles_[index]) return UsbOpenResult::Opened;
    int result = libusb_open(listed_[index], &handles_[index]);
    if (result == 0) return UsbOpenResult::Opened;
    handles_[index] = nullptr;
    return result == LIBUSB_ERROR_ACCESS ? UsbOpenResult::NoPermission : UsbOpenResult::Failed;
  }

  bool RequestStringDescriptor(size_t index, uint8_t descriptorIndex, uint16_t language,
                               uint16_t length) override {
    if (Open(index) != UsbOpenResult::Opened) return false;
    // Room for all that wLength allows: the kernel writes what the device sends.
    std::vector<uint8_t> answer(length);
    int result = libusb_control_transfer(
        handles_[index], LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE,
        LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | descriptorIndex),
        language, answer.data(), length, kControlTimeoutMs);
    return result >= 0;
  }

 private:
  void Release() {
    for (libusb_device_handle* handle : handles_) {
      if (handle) libusb_close(handle);
    }
    handles_.clear();
    listed_.clear();
    if (list_) libusb_free_device_list(list_, 1);
    list_ = nullptr;
  }

  libusb_context* context_;
  libusb_device** list_ = nullptr;
  std::vector<libusb_device*> listed_;
  std::vector<libusb_device_handle*> handles_;
};

}  // namespace

std::unique_ptr<UsbDeviceAccess> CreateLibusbAccess() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return nullptr;  // no usbfs, as in a container
  return std::make_unique<LibusbAccess>(context);
}

}  // namespace talvox
