// The host's own device backend, chosen by the build: hidraw and usbfs on
// Linux, SetupAPI and hid.dll on Windows, or the null backend that knows no
// devices where neither exists yet.
#pragma once

#include <memory>

#include "device/hid_device.h"

namespace talvox {

std::unique_ptr<DeviceLayer> CreatePlatformDeviceLayer();

// A short name of the backend for `talvox list` ("null", "linux", "win32").
const char* PlatformDeviceLayerName();

}  // namespace talvox
