// What the build's own device backend provides: the one contract of a
// platform folder (device/linux, device/win32, device/null_backend). The build
// compiles exactly one of them; the core calls these and never includes a
// backend. Each backend's folder holds the implementations; the interfaces
// they return are written on device/hid_device.h and device/usb_walk.h.
//
// (The host's log for the factory line's records is chosen the same way, in
// records/record_sink.h: it formats the engine's records, so it sits above the
// engine, not in a backend.)
#pragma once

#include <memory>

#include "device/hid_device.h"
#include "device/usb_walk.h"

namespace talvox {

// The host's HID interfaces: hidraw and sysfs on Linux, SetupAPI and hid.dll
// on Windows, none for the null backend. Never null.
std::unique_ptr<DeviceLayer> CreatePlatformDeviceLayer();

// A short name of the backend for `talvox list` ("null", "linux", "win32").
const char* PlatformDeviceLayerName();

// The host's own USB tree for the "检测" walk: libusb on Linux, \\.\HCDn and
// the hub I/O controls on Windows. Null where the platform has no walk (the
// null backend): "检测" then reaches virtual cards only.
std::unique_ptr<UsbHostBus> CreatePlatformUsbBus();

}  // namespace talvox
