#include "fake_hidraw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "device/probe.h"
#include "support/test_support.h"

namespace talvox::test {
namespace fs = std::filesystem;

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

std::string HidName(uint16_t bus, uint16_t vendor, uint16_t product, int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%04X:%04X:%04X.%04X", bus, vendor, product, number);
  return text;
}

// Vendor page, one application collection; each report: id, 8-bit fields,
// count, and Input (0x81) or Output (0x91).
std::vector<uint8_t> VendorDescriptor(uint16_t report4Count) {
  std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  auto report = [&d](uint8_t id, uint16_t count, uint8_t main) {
    const uint8_t common[] = {0x85, id,   0x19, 0x01, 0x29, 0x01, 0x15,
                              0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
    d.insert(d.end(), std::begin(common), std::end(common));
    if (count > 0xFF) {
      d.insert(d.end(), {0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
    } else {
      d.insert(d.end(), {0x95, static_cast<uint8_t>(count)});
    }
    d.insert(d.end(), {main, 0x02});
  };
  report(1, 16, 0x91);
  report(2, 1024, 0x91);
  report(3, 4, 0x81);
  report(4, report4Count, 0x81);
  d.push_back(0xC0);
  return d;
}

}  // namespace

std::vector<uint8_t> BootRomDescriptor() { return VendorDescriptor(64); }
std::vector<uint8_t> WrongLengthDescriptor() { return VendorDescriptor(63); }

std::vector<uint8_t> KeyboardDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
          0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
          0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
          0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
          0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

std::vector<uint8_t> MouseDescriptor() {
  return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
          0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
          0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
          0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
}

FakeSysfs::FakeSysfs(const std::string& root)
    : root_(root), sysRoot_(root + "/sys"), devRoot_(root + "/dev") {
  fs::remove_all(root_);
  fs::create_directories(sysRoot_ + "/class/hidraw");
  fs::create_directories(devRoot_);
}

void FakeSysfs::MakeNode(int number, const std::string& hidDir, bool readable) {
  const std::string name = "hidraw" + std::to_string(number);
  const std::string nodeDir = hidDir + "/hidraw/" + name;
  fs::create_directories(nodeDir);
  WriteText(nodeDir + "/dev", "247:" + std::to_string(number) + "\n");
  fs::create_directory_symlink(fs::relative(hidDir, nodeDir), nodeDir + "/device");
  fs::create_directory_symlink(nodeDir, sysRoot_ + "/class/hidraw/" + name);
  const std::string node = devRoot_ + "/" + name;
  WriteText(node, "");
  ::chmod(node.c_str(), readable ? 0600 : 0200);
}

std::string FakeSysfs::AddUsbHid(int number, int port, const FakeUsbHid& device) {
  return AddUsbHidAt(number, "1-" + std::to_string(port), device);
}

std::string FakeSysfs::AddUsbHidAt(int number, const std::string& portPath,
                                   const FakeUsbHid& device) {
  // Each hub on the way is a directory of its own: usb1/1-2/1-2.3.
  std::string usbDir = sysRoot_ + "/devices/usb" + portPath.substr(0, portPath.find('-'));
  for (size_t dot = portPath.find('.'); dot != std::string::npos; dot = portPath.find('.', dot + 1)) {
    usbDir += "/" + portPath.substr(0, dot);
  }
  usbDir += "/" + portPath;
  fs::create_directories(usbDir);
  WriteText(usbDir + "/idVendor", Hex4(device.vendorId) + "\n");
  WriteText(usbDir + "/idProduct", Hex4(device.productId) + "\n");
  WriteText(usbDir + "/bcdDevice", Hex4(device.release) + "\n");
  if (device.manufacturer) WriteText(usbDir + "/manufacturer", *device.manufacturer + "\n");
  if (device.product) WriteText(usbDir + "/product", *device.product + "\n");
  const std::string hidDir = usbDir + "/" + portPath + ":1.0/" +
                             HidName(3, device.vendorId, device.productId, number);
  fs::create_directories(hidDir);
  WriteFileBytes(hidDir + "/report_descriptor", device.descriptor);
  char uevent[64];
  std::snprintf(uevent, sizeof uevent, "HID_ID=0003:%08X:%08X\n", device.vendorId,
                device.productId);
  WriteText(hidDir + "/uevent", uevent);
  MakeNode(number, hidDir, device.readable);
  return devRoot_ + "/hidraw" + std::to_string(number);
}

std::string FakeSysfs::AddBluetoothHid(int number, uint16_t vendorId, uint16_t productId,
                                       const std::vector<uint8_t>& descriptor) {
  const std::string hidDir = sysRoot_ + "/devices/virtual/bt/" + HidName(5, vendorId, productId, number);
  fs::create_directories(hidDir);
  WriteFileBytes(hidDir + "/report_descriptor", descriptor);
  char uevent[96];
  std::snprintf(uevent, sizeof uevent, "DRIVER=hid-generic\nHID_ID=0005:%08X:%08X\n", vendorId,
                productId);
  WriteText(hidDir + "/uevent", uevent);
  MakeNode(number, hidDir, true);
  return devRoot_ + "/hidraw" + std::to_string(number);
}

void FakeSysfs::RemoveNode(int number) {
  const std::string name = "hidraw" + std::to_string(number);
  fs::remove(sysRoot_ + "/class/hidraw/" + name);
  fs::remove(devRoot_ + "/" + name);
}

LinuxHidConfig FakeSysfs::Config(std::function<int(const std::string&)> openNode) const {
  LinuxHidConfig config;
  config.sysRoot = sysRoot_;
  std::string sys = sysRoot_, dev = devRoot_;
  config.enumerate = [sys, dev](std::vector<HidrawNode>* nodes) {
    return ListHidrawFromSysfs(sys, dev, nodes);
  };
  config.openNode = std::move(openNode);
  return config;
}

int SocketNodes::Open(const std::string& devnode) {
  if (admit && !admit(devnode)) return -1;
  struct stat info;
  if (::stat(devnode.c_str(), &info) != 0) return -1;  // errno from stat: ENOENT, ENAMETOOLONG
  if (!(info.st_mode & S_IRUSR)) {
    errno = EACCES;
    return -1;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK | O_RDWR);
  opened.push_back(devnode);
  if (onOpen) {
    onOpen(devnode, ends[1]);
  } else {
    ::close(ends[1]);
  }
  return ends[0];
}

std::vector<uint8_t> ReceiveOne(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return {};
  std::vector<uint8_t> message(16384);
  ssize_t got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
  if (got <= 0) return {};
  message.resize(static_cast<size_t>(got));
  return message;
}

bool SendOne(int fd, const std::vector<uint8_t>& message) {
  return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

std::vector<uint8_t> InputReport(uint8_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> report(65, 0);
  report[0] = id;
  std::copy(payload.begin(), payload.end(), report.begin() + 1);
  return report;
}

std::vector<uint8_t> RomSecurityReport() { return {3, 0x56, 0x78, 0x78, 0x56}; }

std::vector<std::vector<uint8_t>> ModeRegisterAnswer(uint32_t value) {
  return {value == kFlashloaderSignature ? InputReport(3, {0x56, 0x78, 0x78, 0x56}) : RomSecurityReport(),
          InputReport(4, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)})};
}

}  // namespace talvox::test
