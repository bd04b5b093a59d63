// The device layer of a web page: the card's HID interface through the
// browser's WebHID (navigator.hid), compiled to WebAssembly with ASYNCIFY so
// that the core's blocking report channel awaits WebHID's promises.
//
// Contract, as the other backends state theirs (docs/web.md):
// - Enumeration lists the HID devices the page has been granted
//   (navigator.hid.getDevices(): a grant from the chooser, or the browser's
//   policy), in the browser's order. Paths are "webhid:N", N a number the
//   page gives each HIDDevice object; a card that re-enumerates is a new
//   object and gets a new path. PortOf is always empty: a browser does not
//   say where a device hangs, so the job follows its card as the one card
//   present (ProbeCardAt).
// - Identity: vendor and product id and the product string as WebHID gives
//   them; the release number is not given (0); the report lengths are the
//   largest input and output report of the device's collections, report id
//   included. WebHID gives no manufacturer string, so the identification
//   leaves that one rule out here (HidDevice::HasManufacturerString).
// - Reports: a write is WebHID's sendReport(id, bytes 1..) and completes when
//   its promise resolves; it fails at once when the device is gone, and
//   counts as not completed when the promise has not resolved within the
//   time-out. A write that timed out cannot be withdrawn (WebHID has no
//   cancel): CancelIo only stops waiting for it. Input reports are queued as
//   they arrive from the moment the interface is opened (reports from before
//   are dropped, as on a newly opened handle); a read takes the oldest,
//   padded to 65 bytes as on Windows (PadInputReport), or times out and
//   leaves the queue as it is.
// - Opening opens the HIDDevice once and keeps it open for the page's life
//   (an open takes the browser a round trip); closing the interface only
//   stops taking its reports.
// - USB devices (for "检测", SwitchLayerCards): those granted to the page
//   through WebUSB (navigator.usb.getDevices()), paths "webusb:N". Their
//   bcdDevice and iProduct come from the device descriptor, read with a
//   GET_DESCRIPTOR(device) of the device's own; a string request is a
//   control transfer to the device. WebUSB reaches the running card because
//   it carries a vendor-specific interface; a browser that refuses the device
//   (or has no WebUSB) leaves the list empty.
#pragma once

#include <memory>

#include "device/clock.h"
#include "device/hid_device.h"

namespace talvox {

std::unique_ptr<DeviceLayer> CreateWebHidDeviceLayer();

// The page's clock: performance.now(), and sleeping yields to the browser's
// event loop (emscripten_sleep) so that reports and clicks are served.
Clock& WebClock();

}  // namespace talvox
