// Stand-ins for the host that the Linux backend reads: a fake sysfs tree with
// USB devices, their HID devices and hidraw nodes, and device nodes played by
// socketpair(AF_UNIX, SOCK_SEQPACKET) ends, which keep report boundaries as
// hidraw does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/linux/hidraw_layer.h"

namespace talvox::test {

// Report descriptors.
// Shaped after the boot ROM's reports: output 1 (16 bytes) and 2 (1024),
// input 3 (4) and 4 (64): lengths 65 and 1025.
std::vector<uint8_t> BootRomDescriptor();
// The boot keyboard of the USB HID class definition (its appendix B): input 8 bytes, output 1.
std::vector<uint8_t> KeyboardDescriptor();
// The boot mouse of the same appendix: input 3 bytes, nested collections.
std::vector<uint8_t> MouseDescriptor();
// The boot ROM's shape with report 4 one byte short: input 64.
std::vector<uint8_t> WrongLengthDescriptor();

struct FakeUsbHid {
  uint16_t vendorId = 0x1FC9;
  uint16_t productId = 0x0130;
  uint16_t release = 0x0001;
  std::optional<std::string> manufacturer = std::string("NXP      SemiConductors Inc ");
  std::optional<std::string> product = std::string("SE Blank RT Family ");
  std::vector<uint8_t> descriptor = BootRomDescriptor();
  bool readable = true;  // the node's mode grants read and write
};

class FakeSysfs {
 public:
  // A fresh tree under `root`: root/sys and root/dev.
  explicit FakeSysfs(const std::string& root);
  const std::string& sysRoot() const { return sysRoot_; }
  const std::string& devRoot() const { return devRoot_; }

  // Adds a USB device on port `port` of bus 1 with one HID interface whose
  // hidraw node is hidraw<number>. Returns the node's path.
  std::string AddUsbHid(int number, int port, const FakeUsbHid& device);
  // The same on the port that `portPath` names as sysfs does: "1-2.3" is port
  // 3 of the hub on port 2 of bus 1 (the hubs' directories are made too).
  std::string AddUsbHidAt(int number, const std::string& portPath, const FakeUsbHid& device);
  // Adds a HID device that is not on USB (Bluetooth: bus 0005), known by its
  // uevent only.
  std::string AddBluetoothHid(int number, uint16_t vendorId, uint16_t productId,
                              const std::vector<uint8_t>& descriptor);
  void RemoveNode(int number);

  // The backend's configuration over this tree and `nodes`.
  LinuxHidConfig Config(std::function<int(const std::string&)> openNode) const;

 private:
  void MakeNode(int number, const std::string& hidDir, bool readable);
  std::string root_;
  std::string sysRoot_;
  std::string devRoot_;
};

// Device nodes played by socket pairs. Opening a node that has a file under
// the fake /dev makes a pair: the backend gets one end, `onOpen` the other.
// A node file without read rights refuses with EACCES (checked on the mode
// bits, so that it holds for root too); a missing one with ENOENT.
class SocketNodes {
 public:
  // Called with the node's path and the peer end (which it then owns).
  std::function<void(const std::string& devnode, int peer)> onOpen;
  // Called before anything else; return false (with errno set) to refuse.
  std::function<bool(const std::string& devnode)> admit;

  int Open(const std::string& devnode);
  std::function<int(const std::string&)> Opener() {
    return [this](const std::string& devnode) { return Open(devnode); };
  }
  std::vector<std::string> opened;  // every successful open, in order
};

// Reads one message from `fd` within `timeoutMs`; empty on time-out or EOF.
std::vector<uint8_t> ReceiveOne(int fd, int timeoutMs);
bool SendOne(int fd, const std::vector<uint8_t>& message);

// An input report: id, then `payload`, zero-filled to 65 bytes.
std::vector<uint8_t> InputReport(uint8_t id, const std::vector<uint8_t>& payload = {});
// The security report as the boot ROM sends it: id 3 and the four HAB bytes
// 56 78 78 56, nothing more (its descriptor gives report 3 four bytes).
std::vector<uint8_t> RomSecurityReport();
// The answer to the mode register read as the card sends it: the security
// report, then report 4 with `value` little-endian. The flashloader's
// signature comes from our flashloader, whose report 3 has 64 bytes like
// report 4; any other value from the boot ROM, whose report 3 has 4.
std::vector<std::vector<uint8_t>> ModeRegisterAnswer(uint32_t value);

}  // namespace talvox::test
