// The host's HID interfaces through SetupAPI and hid.dll: enumeration of the
// present interfaces of the HID class, their identity, and the overlapped
// report channel on an opened interface.
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "device/platform.h"
#include "device/win32/hid_library.h"
#include "device/win32/overlapped_channel.h"
#include "base/wide_win32.h"

namespace talvox {
namespace win32 {
namespace {

// The strings are read into zeroed buffers of 1024 bytes (512 UTF-16 units);
// the last unit stays zero so that a full buffer still ends.
constexpr ULONG kStringBufferBytes = 1024;

class Win32HidDevice : public HidDevice {
 public:
  explicit Win32HidDevice(HANDLE handle) : channel_(handle) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    return channel_.WriteReport(report, length, timeoutMs);
  }
  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    return channel_.ReadReport(report, length, timeoutMs);
  }
  void CancelIo() override { channel_.CancelIo(); }

  bool GetAttributes(HidAttributes* attributes) override {
    HiddAttributes a{};
    a.Size = sizeof a;
    if (!Hid().HidD_GetAttributes(channel_.handle(), &a)) return false;
    attributes->vendorId = a.VendorID;
    attributes->productId = a.ProductID;
    attributes->versionNumber = a.VersionNumber;
    return true;
  }

  bool GetCaps(HidCaps* caps) override {
    PreparsedData data = nullptr;
    if (!Hid().HidD_GetPreparsedData(channel_.handle(), &data)) return false;
    HidpCaps c{};
    bool ok = Hid().HidP_GetCaps(data, &c) == kHidpStatusSuccess;
    Hid().HidD_FreePreparsedData(data);
    if (!ok) return false;
    caps->inputReportByteLength = c.InputReportByteLength;
    caps->outputReportByteLength = c.OutputReportByteLength;
    return true;
  }

  bool GetManufacturerString(std::string* text) override {
    return ReadString(Hid().HidD_GetManufacturerString, text);
  }
  bool GetProductString(std::string* text) override {
    return ReadString(Hid().HidD_GetProductString, text);
  }

 private:
  template <typename Fn>
  bool ReadString(Fn fn, std::string* text) {
    wchar_t buffer[kStringBufferBytes / sizeof(wchar_t)] = {};
    bool ok = fn(channel_.handle(), buffer, kStringBufferBytes - sizeof(wchar_t)) != FALSE;
    // Blanks are part of the card's identity: nothing is trimmed.
    *text = Narrow(buffer, wcsnlen(buffer, sizeof buffer / sizeof buffer[0]));
    return ok;
  }

  OverlappedChannel channel_;
};

// The class gate: the set must hold a device information element whose class
// is exactly "HIDClass" and that has a driver. Elements are walked from 0; an
// element whose class cannot be read ends the walk (the gate fails), one of
// another class or without a driver is passed over.
bool SetHasHidClassDevice(HDEVINFO set) {
  BYTE property[1024];
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, index, &info)) return false;
    std::memset(property, 0, sizeof property);
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_CLASS, nullptr, property,
                                           sizeof property - sizeof(wchar_t), nullptr)) {
      return false;
    }
    if (std::wcscmp(reinterpret_cast<const wchar_t*>(property), L"HIDClass") != 0) continue;
    std::memset(property, 0, sizeof property);
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_DRIVER, nullptr, property,
                                           sizeof property - sizeof(wchar_t), nullptr)) {
      continue;
    }
    return true;
  }
}

// DEVPKEY_Device_LocationPaths (devpkey.h declares it without a definition
// unless every user defines INITGUID).
const DEVPROPKEY kLocationPathsKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};

// The first location path of device node `node` when the node is a USB
// device (its last element is "USB(n)"), else empty. A composite device's
// interface node ends in "USBMI(n)" and a HID collection has none.
std::string UsbLocationPath(HDEVINFO set, DEVINST node) {
  WCHAR id[MAX_DEVICE_ID_LEN] = {};
  if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  if (!SetupDiOpenDeviceInfoW(set, id, nullptr, 0, &info)) return {};
  std::vector<WCHAR> list(1024, 0);
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, &info, &kLocationPathsKey, &type,
                                 reinterpret_cast<PBYTE>(list.data()),
                                 static_cast<DWORD>((list.size() - 1) * sizeof(WCHAR)), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING_LIST) {
    return {};
  }
  const std::wstring first = list.data();  // the list's first string
  const size_t hash = first.rfind(L'#');
  const std::wstring last = hash == std::wstring::npos ? first : first.substr(hash + 1);
  return last.rfind(L"USB(", 0) == 0 ? Narrow(first) : std::string();
}

// Where the interface at `path` hangs: the location path of the USB device
// above it, such as "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" (port 3 of
// the hub on port 2 of the root hub). Windows builds it from the port chain,
// so it stays when the card comes back as the flashloader with another
// product ID, and so another instance and interface path. The shorter
// location information ("Port_#0003.Hub_#0002") is not used: hub numbers
// repeat across host controllers. Empty for a device not on USB.
std::string UsbPortOfInterface(const std::string& path) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::string port;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  if (SetupDiOpenDeviceInterfaceW(set, Widen(path).c_str(), 0, &data) &&
      (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, nullptr, &info) ||
       GetLastError() == ERROR_INSUFFICIENT_BUFFER)) {
    // The HID collection, its USB interface (composite devices), the device.
    DEVINST node = info.DevInst;
    for (int depth = 0; depth < 4 && port.empty(); ++depth) {
      port = UsbLocationPath(set, node);
      DEVINST parent = 0;
      if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
      node = parent;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return port;
}

class Win32DeviceLayer : public DeviceLayer {
 public:
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    // Without the six entry points the probe needs, no interface could be
    // identified: the host's interfaces are not offered at all.
    if (!HidLibraryUsable()) return false;
    HDEVINFO set = SetupDiGetClassDevsW(&kHidInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    // The gate does not depend on the interface, so it is asked once.
    bool gate = SetHasHidClassDevice(set);
    for (DWORD index = 0; gate; ++index) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterfaceClass, index, &data)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        continue;  // any other failure skips this index
      }
      DWORD size = 0;
      SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
      if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      std::vector<BYTE> detailBytes(size + 10, 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBytes.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) continue;
      paths->push_back(Narrow(detail->DevicePath));
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    if (!HidLibraryUsable()) return nullptr;
    HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32HidDevice>(handle);
  }

  std::string PortOf(const std::string& path) override { return UsbPortOfInterface(path); }
};

}  // namespace
}  // namespace win32

std::unique_ptr<DeviceLayer> CreatePlatformDeviceLayer() {
  win32::BindHidLibrary();  // once per process; later calls return the first result
  return std::make_unique<win32::Win32DeviceLayer>();
}

const char* PlatformDeviceLayerName() { return "win32"; }

}  // namespace talvox
