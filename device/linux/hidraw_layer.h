// The Linux HID backend: the card's boot ROM and flashloader interfaces as
// hidraw nodes. Discovery enumerates the hidraw class with libudev and reads
// each interface's identity from sysfs (the USB device's IDs, release and
// strings, and the HID device's report descriptor); the report channel is
// write() and read() of whole reports on the node, each bounded by poll().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"

namespace talvox {

// One hidraw interface as the enumeration found it.
struct HidrawNode {
  std::string name;     // kernel name, "hidraw3"
  std::string devnode;  // "/dev/hidraw3": the DevicePath of this interface
};

// Where the backend looks. The defaults are the host's; tests replace them
// with a fake sysfs tree and stand-in nodes.
struct LinuxHidConfig {
  // sysfs: interfaces are looked up as <sysRoot>/class/hidraw/<name>.
  std::string sysRoot = "/sys";
  // Lists the present hidraw interfaces in enumeration order. Empty: libudev
  // (the production default). False when no list could be had at all.
  std::function<bool(std::vector<HidrawNode>*)> enumerate;
  // Opens a node read-write and non-blocking: a file descriptor, or -1 with
  // errno set. Empty: open(2).
  std::function<int(const std::string& devnode)> openNode;
};

// Lists <sysRoot>/class/hidraw in the order of the kernel's numbering, with
// nodes under `devRoot`: the enumeration the tests use in place of libudev.
bool ListHidrawFromSysfs(const std::string& sysRoot, const std::string& devRoot,
                         std::vector<HidrawNode>* nodes);

// The libudev enumeration of the "hidraw" subsystem (sorted as udev sorts).
bool ListHidrawWithUdev(std::vector<HidrawNode>* nodes);

std::unique_ptr<DeviceLayer> CreateLinuxHidLayer(LinuxHidConfig config = {});

// A report channel and identity over an open hidraw node (or anything that
// keeps report boundaries, like a SOCK_SEQPACKET socket). Takes ownership of
// `fd`. Writes and reads wait at most their time-out each in poll(); a failed
// or vanished node fails the transfer after its time-out has run, as a
// transfer that never completes does. A read gives a report shorter than the
// identity's input report length zero-filled to that length, as Windows does.
struct HidrawIdentity {
  bool haveAttributes = false;
  HidAttributes attributes;
  bool haveCaps = false;
  HidCaps caps;
  bool haveManufacturer = false;
  std::string manufacturer;
  bool haveProduct = false;
  std::string product;
};
std::unique_ptr<HidDevice> CreateHidrawDevice(int fd, HidrawIdentity identity);

// Reads what identifies one interface from its sysfs directory
// <sysRoot>/class/hidraw/<name>. False when the directory is not there.
bool ReadHidrawIdentity(const std::string& sysRoot, const std::string& name,
                        HidrawIdentity* identity);

}  // namespace talvox
