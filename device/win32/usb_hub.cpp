// The "检测" walk's binding to the Windows USB host controller and hub
// interface: controllers by the names \\.\HCD0 to \\.\HCD9, hubs by the
// symbolic names they report, and five synchronous I/O controls, each with
// one buffer as input and output. All handles are opened for writing with
// write sharing and without overlapped I/O.
#include <windows.h>
#include <winioctl.h>
#include <usbioctl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/platform.h"
#include "device/usb_walk.h"
#include "base/wide_win32.h"

namespace talvox {
namespace win32 {
namespace {

// The sizes the walk gives the records: the byte-packed connection record is
// its 35-byte fixed part with room for 30 pipe entries of 11 bytes; the
// descriptor request is its 12-byte header and 255 bytes of answer.
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35, "byte-packed connection record");
static_assert(sizeof(USB_PIPE_INFO) == 11, "byte-packed pipe entry");
constexpr DWORD kNodeInformationBytes = 76;
constexpr DWORD kConnectionInformationBytes = 35 + 30 * 11;  // 365
constexpr DWORD kDescriptorRequestHeaderBytes = 12;
constexpr DWORD kDescriptorRequestBytes = kDescriptorRequestHeaderBytes + 255;  // 267
constexpr DWORD kRootHubNameProbeBytes = 6;
constexpr DWORD kConnectionNameProbeBytes = 10;
// "\\.\" and the name must fit 512 UTF-16 units with the terminator.
constexpr size_t kHubPathCapacity = 512;

HANDLE OpenForIoctl(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

bool Ioctl(HANDLE handle, DWORD code, void* buffer, DWORD size) {
  DWORD returned = 0;
  return DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr) != FALSE;
}

// The UTF-16 name at `offset` in a record of `bytes` bytes whose ActualLength
// said how long it is; stops at a terminator.
std::wstring NameIn(const std::vector<BYTE>& record, size_t offset) {
  std::wstring name;
  for (size_t at = offset; at + 1 < record.size(); at += 2) {
    wchar_t c = static_cast<wchar_t>(record[at] | (record[at + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

class Win32UsbHub : public UsbHub {
 public:
  explicit Win32UsbHub(HANDLE handle) : handle_(handle) {}
  ~Win32UsbHub() override { CloseHandle(handle_); }

  int PortCount() override {
    BYTE info[kNodeInformationBytes] = {};
    if (!Ioctl(handle_, IOCTL_USB_GET_NODE_INFORMATION, info, sizeof info)) return -1;
    // NodeType (4 bytes), then the hub descriptor: bLength, bDescriptorType,
    // bNumberOfPorts.
    return info[4 + 2];
  }

  bool GetPortInfo(int port, UsbPortInfo* info) override {
    std::vector<BYTE> block(kConnectionInformationBytes, 0);
    auto* connection = reinterpret_cast<USB_NODE_CONNECTION_INFORMATION*>(block.data());
    connection->ConnectionIndex = static_cast<ULONG>(port);
    if (!Ioctl(handle_, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, block.data(),
               kConnectionInformationBytes)) {
      return false;
    }
    info->connected = connection->ConnectionStatus == DeviceConnected;
    info->isHub = connection->DeviceIsHub != FALSE;
    info->vendorId = connection->DeviceDescriptor.idVendor;
    info->productId = connection->DeviceDescriptor.idProduct;
    info->bcdDevice = connection->DeviceDescriptor.bcdDevice;
    info->iProduct = connection->DeviceDescriptor.iProduct;
    return true;
  }

  bool GetAttachedHubName(int port, std::string* name) override {
    // First the fixed part, to learn how long the whole record is.
    USB_NODE_CONNECTION_NAME probe{};
    static_assert(sizeof probe >= kConnectionNameProbeBytes, "room for the probe");
    probe.ConnectionIndex = static_cast<ULONG>(port);
    if (!Ioctl(handle_, IOCTL_USB_GET_NODE_CONNECTION_NAME, &probe, kConnectionNameProbeBytes)) {
      return false;
    }
    if (probe.ActualLength <= kConnectionNameProbeBytes || probe.ActualLength > 0x10000) {
      return false;
    }
    std::vector<BYTE> record(probe.ActualLength, 0);
    reinterpret_cast<USB_NODE_CONNECTION_NAME*>(record.data())->ConnectionIndex =
        static_cast<ULONG>(port);
    if (!Ioctl(handle_, IOCTL_USB_GET_NODE_CONNECTION_NAME, record.data(), probe.ActualLength)) {
      return false;
    }
    *name = Narrow(NameIn(record, offsetof(USB_NODE_CONNECTION_NAME, NodeName)));
    return true;
  }

  bool RequestStringDescriptor(int port, uint8_t index, uint16_t language,
                               uint16_t length) override {
    BYTE block[kDescriptorRequestBytes] = {};
    auto* request = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(block);
    request->ConnectionIndex = static_cast<ULONG>(port);
    // bmRequest and bRequest stay 0: the hub driver fills in a standard
    // GET_DESCRIPTOR.
    request->SetupPacket.wValue = static_cast<USHORT>(0x0300 | index);
    request->SetupPacket.wIndex = language;
    // The length field may say more than the block holds: the card looks at
    // it (564 for the mode switch).
    request->SetupPacket.wLength = length ? length : 255;
    return Ioctl(handle_, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, block, sizeof block);
  }

 private:
  HANDLE handle_;
};

class Win32UsbBus : public UsbHostBus {
 public:
  bool GetRootHubName(int number, std::string* name) override {
    wchar_t path[16];
    std::swprintf(path, 16, L"\\\\.\\HCD%d", number);
    HANDLE controller = OpenForIoctl(path);
    if (controller == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    BYTE probe[kRootHubNameProbeBytes] = {};  // ActualLength, then the name
    if (Ioctl(controller, IOCTL_USB_GET_ROOT_HUB_NAME, probe, sizeof probe)) {
      ULONG actual = 0;
      std::memcpy(&actual, probe, sizeof actual);
      if (actual >= sizeof(ULONG) && actual <= 0x10000) {
        std::vector<BYTE> record(actual, 0);
        if (Ioctl(controller, IOCTL_USB_GET_ROOT_HUB_NAME, record.data(), actual)) {
          *name = Narrow(NameIn(record, offsetof(USB_ROOT_HUB_NAME, RootHubName)));
          ok = true;
        }
      }
    }
    // The controller is closed before its root hub is walked.
    CloseHandle(controller);
    return ok;
  }

  std::unique_ptr<UsbHub> OpenHub(const std::string& name) override {
    std::wstring path = L"\\\\.\\" + Widen(name);
    // A name that would not fit the path buffer is not cut short into some
    // other device's name: such a hub is not walked.
    if (path.size() + 1 > kHubPathCapacity) return nullptr;
    HANDLE hub = OpenForIoctl(path);
    if (hub == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32UsbHub>(hub);
  }

  uint16_t DefaultLanguageId() override { return GetSystemDefaultLangID(); }
};

}  // namespace
}  // namespace win32

std::unique_ptr<UsbHostBus> CreatePlatformUsbBus() {
  return std::make_unique<win32::Win32UsbBus>();
}

}  // namespace talvox
