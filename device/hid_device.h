// The abstract device layer. The core (probe, transport, engine) speaks only to
// these interfaces. Their implementations: one backend per folder
// (device/linux, device/win32, device/null_backend), the served cards of other
// processes (device/served), the in-process virtual card (card/virtual_layer.h)
// and the tests' scripted card (tests/engine/fake_card.h). What the build's own
// backend provides besides is in device/platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvox {

// The card's HID interface: output reports of 1024 bytes and input reports of
// 64 bytes, each with the report id in front.
constexpr size_t kOutputReportLength = 1025;
constexpr size_t kInputReportLength = 65;
// Every report waits at most this long.
constexpr int kReportTimeoutMs = 1000;

// How one report transfer ended.
struct TransferOutcome {
  // False: the transfer did not complete within the time-out (or failed; an
  // outright failure is reported only after the time-out has run, as on
  // Windows). The caller then cancels pending I/O.
  bool completed = false;
  // True when the transfer completed at once, before any waiting.
  bool immediate = false;
  // Bytes moved, report id included.
  size_t transferred = 0;
};

// One report in flight at a time; called from one thread.
class HidReportChannel {
 public:
  virtual ~HidReportChannel() = default;
  // Writes one output report of `length` bytes (report id first).
  virtual TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) = 0;
  // Reads one input report into `report` (room for `length` bytes).
  virtual TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) = 0;
  // Cancels every pending transfer on this handle. A cancelled write is never
  // delivered; a cancelled read leaves the next report intact.
  virtual void CancelIo() = 0;
};

// What a Windows host hands a reader for one input report: hid.dll always
// returns the interface's whole input report length (report id included),
// zero-filled behind a report that the device sent shorter. `report` holds the
// `got` bytes that arrived and has room for `room`; the bytes up to
// min(inputReportLength, room) are cleared behind them. Returns the length the
// reader gets: at least `got`. Channels whose stack gives exact lengths (hidraw)
// and the virtual cards' channels use it, so the probe and the engine see what
// they see on Windows.
size_t PadInputReport(uint8_t* report, size_t got, size_t room, size_t inputReportLength);

struct HidAttributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t versionNumber = 0;
};

struct HidCaps {
  uint16_t inputReportByteLength = 0;
  uint16_t outputReportByteLength = 0;
};

// An opened HID interface: its identity queries plus the report channel.
class HidDevice : public HidReportChannel {
 public:
  virtual bool GetAttributes(HidAttributes* attributes) = 0;
  // False when the preparsed data could not be had.
  virtual bool GetCaps(HidCaps* caps) = 0;
  // UTF-8. False when the string could not be read.
  virtual bool GetManufacturerString(std::string* text) = 0;
  virtual bool GetProductString(std::string* text) = 0;
};

// A USB device that is not (yet) a HID boot device, such as a card running its
// audio firmware. Used by `talvox list` and by the mode switch.
struct UsbDeviceEntry {
  std::string path;
  std::string port;  // as DeviceLayer::PortOf; empty when unknown
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t iProduct = 0;
};

// A device that exists but that a layer may not open for lack of permission.
struct InaccessibleDevice {
  std::string path;
  uint16_t vendorId = 0;  // 0 when unknown
  uint16_t productId = 0;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // Paths of the present HID interfaces, in enumeration order. False when the
  // set of interfaces could not be had at all.
  virtual bool EnumerateHidInterfaces(std::vector<std::string>* paths) = 0;
  // Opens an interface for read and write, shared, for overlapped I/O.
  // nullptr when the open fails.
  virtual std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) = 0;

  // Where the interface at `path` (from EnumerateHidInterfaces) hangs on the
  // bus: the card's physical identity, which stays the same while the card
  // re-enumerates as boot ROM, flashloader or running firmware. A USB port
  // path such as "1-2.3" on Linux, the location of the port on Windows, the
  // port name of a virtual card. Empty when the layer cannot tell.
  virtual std::string PortOf(const std::string& path) {
    (void)path;
    return {};
  }

  // Present USB devices that are not HID interfaces of this layer. The default
  // knows none.
  virtual bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) {
    devices->clear();
    return true;
  }
  // GET_DESCRIPTOR(string) with the given index, language and length sent to a
  // device from EnumerateUsbDevices. False when it could not be sent.
  virtual bool RequestStringDescriptor(const std::string& path, uint8_t index,
                                       uint16_t language, uint16_t length) {
    (void)path, (void)index, (void)language, (void)length;
    return false;
  }

  // The devices whose last open failed for lack of permission (not because
  // they were busy or gone), since the last enumeration. Such a device is
  // skipped like any that does not open, but the user must be told how to get
  // access, never just "no card". Default: none.
  virtual std::vector<InaccessibleDevice> InaccessibleDevices() { return {}; }
  // How to get that access (names the rules file and the command that
  // installs it); empty where the layer has no such fix.
  virtual std::string AccessHint() { return {}; }
};

// Combines several layers (real interfaces first, then virtual cards) into one
// enumeration. Paths are passed through unchanged; each layer must give paths
// that the others do not (the virtual layers use a "virtual:" prefix).
class CompositeDeviceLayer : public DeviceLayer {
 public:
  void Add(DeviceLayer* layer) { layers_.push_back(layer); }
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override;
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override;
  std::string PortOf(const std::string& path) override;
  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override;
  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override;
  std::vector<InaccessibleDevice> InaccessibleDevices() override;
  std::string AccessHint() override;

 private:
  DeviceLayer* Owner(const std::string& path);
  std::vector<DeviceLayer*> layers_;
  std::vector<std::pair<std::string, DeviceLayer*>> owners_;
};

// Another layer's interfaces and USB devices at the given ports only
// (DeviceLayer::PortOf): a job named by the ports of its cards never sees,
// let alone opens, a card elsewhere. An interface whose port is unknown is
// not at any of them.
class PortSelectedLayer : public DeviceLayer {
 public:
  PortSelectedLayer(DeviceLayer& inner, std::vector<std::string> ports)
      : inner_(inner), ports_(std::move(ports)) {}
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override;
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override;
  std::string PortOf(const std::string& path) override { return inner_.PortOf(path); }
  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override;
  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override;
  std::vector<InaccessibleDevice> InaccessibleDevices() override {
    return inner_.InaccessibleDevices();
  }
  std::string AccessHint() override { return inner_.AccessHint(); }

 private:
  bool Selected(const std::string& port) const;
  DeviceLayer& inner_;
  std::vector<std::string> ports_;
};

}  // namespace talvox
