#include "device/linux/hidraw_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device/linux/linux_util.h"
#include "device/report_descriptor.h"

namespace talvox {
namespace {

using linux_backend::MonotonicMs;
using linux_backend::ReadAttribute;
using linux_backend::ReadHexAttribute;
using linux_backend::ReadSmallFile;

// CancelIo drops at most this many queued reports; a device that floods the
// node cannot keep it busy for ever.
constexpr int kMaxDroppedReports = 1024;
// Room for any report hidraw can deliver (HID_MAX_BUFFER_SIZE).
constexpr size_t kMaxReportBytes = 16384;

std::string HidrawDir(const std::string& sysRoot, const std::string& name) {
  return sysRoot + "/class/hidraw/" + name;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The USB device above a HID device: the nearest ancestor directory with the
// device descriptor's attributes (the HID device's parent is the USB
// interface, whose parent is the device). Empty for HID devices on other
// buses (Bluetooth, I2C, uhid).
std::string UsbDeviceDir(const std::string& hidDir) {
  std::string dir = Parent(hidDir);
  for (int depth = 0; depth < 4 && dir != "/"; ++depth, dir = Parent(dir)) {
    if (FileExists(dir + "/idVendor") && FileExists(dir + "/idProduct") &&
        FileExists(dir + "/bcdDevice")) {
      return dir;
    }
  }
  return {};
}

// HID_ID=0003:00001FC9:00000130 from the HID device's uevent.
bool IdsFromUevent(const std::string& hidDir, HidAttributes* attributes) {
  std::string uevent;
  if (!ReadSmallFile(hidDir + "/uevent", &uevent)) return false;
  size_t at = uevent.find("HID_ID=");
  if (at == std::string::npos) return false;
  unsigned bus = 0, vendor = 0, product = 0;
  if (std::sscanf(uevent.c_str() + at + 7, "%x:%x:%x", &bus, &vendor, &product) != 3) return false;
  attributes->vendorId = static_cast<uint16_t>(vendor);
  attributes->productId = static_cast<uint16_t>(product);
  attributes->versionNumber = 0;
  return true;
}

// ---- The report channel ---------------------------------------------------------------

class HidrawDevice : public HidDevice {
 public:
  HidrawDevice(int fd, HidrawIdentity identity) : fd_(fd), identity_(std::move(identity)) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    const int64_t start = MonotonicMs();
    if (gone_) return FailAfter(start, timeoutMs);
    short revents = 0;
    if (!Wait(POLLOUT, start, timeoutMs, &revents)) return TransferOutcome{};
    // hidraw reports a node whose device is gone as hung up (and writable).
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) || !(revents & POLLOUT)) {
      return Vanished(start, timeoutMs);
    }
    ssize_t written;
    do {
      written = ::write(fd_.get(), report, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      // No room after all, or the device refused the report: it is not sent
      // within the time-out. ENODEV and the like: the card is gone.
      if (errno != EAGAIN && errno != EWOULDBLOCK) gone_ = errno == ENODEV || errno == EIO;
      return FailAfter(start, timeoutMs);
    }
    // hidraw's write() returns once the device has taken the report, which
    // the USB stack bounds with its own, longer time-out. A report taken only
    // after our limit counts as timed out, as a pending write would have been
    // cancelled at the limit.
    if (MonotonicMs() - start > timeoutMs) return TransferOutcome{};
    // The write waited for the device, so it is never "at once": the caller
    // checks the byte count (a short write fails).
    TransferOutcome outcome;
    outcome.completed = true;
    outcome.transferred = static_cast<size_t>(written);
    return outcome;
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    const int64_t start = MonotonicMs();
    if (gone_) return FailAfter(start, timeoutMs);
    bool immediate = true;
    for (;;) {
      short revents = 0;
      // First look without waiting: a report already queued completes at once.
      if (!Wait(POLLIN, start, immediate ? 0 : timeoutMs, &revents)) {
        if (immediate) {
          immediate = false;
          continue;
        }
        return TransferOutcome{};
      }
      if (!(revents & POLLIN)) return Vanished(start, timeoutMs);
      // Room for any report, so that one longer than the caller's buffer is
      // seen whole instead of being cut by the kernel without a word.
      ssize_t got = ::read(fd_.get(), incoming_.data(), incoming_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Woken for a report that another reader took: wait on.
        immediate = false;
        if (MonotonicMs() - start >= timeoutMs) return TransferOutcome{};
        continue;
      }
      // EIO or ENODEV from hidraw, end of file from a socket: gone.
      if (got <= 0) return Vanished(start, timeoutMs);
      // A report that does not fit is none the interface declares; handing
      // over part of it would pass for a whole one. It fails as a report that
      // never came.
      if (static_cast<size_t>(got) > length) return FailAfter(start, timeoutMs);
      // hidraw gives each report at the length the device sent it: the boot
      // ROM sends its security report (id 3) as 5 bytes. Windows hands every
      // read the whole input report length, zero-filled, and the probe and
      // the engine count on it, so a shorter report is filled up here.
      std::memcpy(report, incoming_.data(), static_cast<size_t>(got));
      TransferOutcome outcome;
      outcome.completed = true;
      outcome.immediate = immediate;
      outcome.transferred =
          PadInputReport(report, static_cast<size_t>(got), length, InputLength());
      return outcome;
    }
  }

  // The node has no transfer in flight between calls; what a cancel must
  // undo is an answer that came after its read gave up. It would otherwise
  // be taken as the answer to the next command, so the queued reports are
  // dropped and the next command starts clean.
  void CancelIo() override {
    if (gone_) return;
    std::vector<uint8_t> sink(kMaxReportBytes);
    for (int i = 0; i < kMaxDroppedReports; ++i) {
      ssize_t got = ::read(fd_.get(), sink.data(), sink.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
  }

  bool GetAttributes(HidAttributes* attributes) override {
    if (!identity_.haveAttributes) return false;
    *attributes = identity_.attributes;
    return true;
  }
  bool GetCaps(HidCaps* caps) override {
    if (!identity_.haveCaps) return false;
    *caps = identity_.caps;
    return true;
  }
  bool GetManufacturerString(std::string* text) override {
    if (!identity_.haveManufacturer) return false;
    *text = identity_.manufacturer;
    return true;
  }
  bool GetProductString(std::string* text) override {
    if (!identity_.haveProduct) return false;
    *text = identity_.product;
    return true;
  }

 private:
  // Waits for `events` until `timeoutMs` after `start`; false on time-out.
  bool Wait(short events, int64_t start, int timeoutMs, short* revents) {
    for (;;) {
      pollfd entry{fd_.get(), events, 0};
      int left = static_cast<int>(std::max<int64_t>(0, start + timeoutMs - MonotonicMs()));
      int ready = ::poll(&entry, 1, left);
      if (ready > 0) {
        *revents = entry.revents;
        return true;
      }
      if (ready == 0) return false;
      if (errno != EINTR) {
        *revents = POLLERR;
        return true;
      }
    }
  }

  TransferOutcome Vanished(int64_t start, int timeoutMs) {
    gone_ = true;
    return FailAfter(start, timeoutMs);
  }

  // A transfer that will never complete ends when its time-out has run: the
  // caller cannot tell it from one that waited in vain, as on Windows.
  static TransferOutcome FailAfter(int64_t start, int timeoutMs) {
    int64_t left = start + timeoutMs - MonotonicMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    return TransferOutcome{};
  }

  // The longest input report the descriptor gives (report id included); 0
  // when it could not be had, and then nothing is filled up.
  size_t InputLength() const {
    return identity_.haveCaps ? identity_.caps.inputReportByteLength : 0;
  }

  Fd fd_;
  HidrawIdentity identity_;
  bool gone_ = false;
  std::vector<uint8_t> incoming_ = std::vector<uint8_t>(kMaxReportBytes);
};

// ---- The layer -----------------------------------------------------------------------

int OpenNodeDefault(const std::string& devnode) {
  return ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// True when the open node is the character device that sysfs names for this
// interface. Guards against a number that a replugged device took over
// between enumeration and open. Anything that is not a character device (a
// test's stand-in) is not checked.
bool SameNode(int fd, const std::string& sysDir) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISCHR(info.st_mode)) return true;
  std::string dev;
  unsigned major = 0, minor = 0;
  if (!ReadAttribute(sysDir + "/dev", &dev) || std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
    return false;
  }
  return ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor;
}

class LinuxHidLayer : public DeviceLayer {
 public:
  explicit LinuxHidLayer(LinuxHidConfig config) : config_(std::move(config)) {
    if (!config_.enumerate) config_.enumerate = ListHidrawWithUdev;
    if (!config_.openNode) config_.openNode = OpenNodeDefault;
  }

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    denied_.clear();
    std::vector<HidrawNode> nodes;
    if (!config_.enumerate(&nodes)) return false;
    known_ = nodes;
    for (const HidrawNode& node : nodes) paths->push_back(node.devnode);
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    std::string name = NameFor(path);
    if (name.empty()) return nullptr;
    Fd fd(config_.openNode(path));
    if (!fd.valid()) {
      if (errno == EACCES || errno == EPERM) NoteDenied(path, name);
      return nullptr;
    }
    HidrawIdentity identity;
    const std::string dir = HidrawDir(config_.sysRoot, name);
    if (!ReadHidrawIdentity(config_.sysRoot, name, &identity) || !SameNode(fd.get(), dir)) {
      return nullptr;  // gone, or another device by now
    }
    return CreateHidrawDevice(fd.Release(), std::move(identity));
  }

  // The sysfs name of the USB device above the interface is its port path
  // ("1-2.3": bus 1, port 2 of the root hub, port 3 of the hub there). The
  // kernel gives a re-enumerated device the same name as long as it stays
  // on that port, while its hidraw number and device number change.
  std::string PortOf(const std::string& path) override {
    const std::string name = NameFor(path);
    if (name.empty()) return {};
    char resolved[PATH_MAX];
    if (!::realpath((HidrawDir(config_.sysRoot, name) + "/device").c_str(), resolved)) return {};
    const std::string usbDir = UsbDeviceDir(resolved);
    return usbDir.empty() ? std::string() : Basename(usbDir);
  }

  std::vector<InaccessibleDevice> InaccessibleDevices() override { return denied_; }
  std::string AccessHint() override { return linux_backend::AccessHintText(); }

 private:
  // The kernel name of the interface at `path`: from the last enumeration,
  // else the node's own name (a DevicePath kept from an earlier one).
  std::string NameFor(const std::string& path) const {
    for (const HidrawNode& node : known_) {
      if (node.devnode == path) return node.name;
    }
    std::string name = Basename(path);
    return name.rfind("hidraw", 0) == 0 ? name : std::string();
  }

  void NoteDenied(const std::string& path, const std::string& name) {
    for (const auto& known : denied_) {
      if (known.path == path) return;
    }
    InaccessibleDevice entry;
    entry.path = path;
    HidrawIdentity identity;
    if (ReadHidrawIdentity(config_.sysRoot, name, &identity) && identity.haveAttributes) {
      entry.vendorId = identity.attributes.vendorId;
      entry.productId = identity.attributes.productId;
    }
    denied_.push_back(entry);
  }

  LinuxHidConfig config_;
  std::vector<HidrawNode> known_;
  std::vector<InaccessibleDevice> denied_;
};

}  // namespace

bool ReadHidrawIdentity(const std::string& sysRoot, const std::string& name,
                        HidrawIdentity* identity) {
  *identity = HidrawIdentity{};
  const std::string dir = HidrawDir(sysRoot, name);
  if (!IsDirectory(dir)) return false;
  char resolved[PATH_MAX];
  if (!::realpath((dir + "/device").c_str(), resolved)) return true;  // nothing more known
  const std::string hidDir = resolved;

  std::string descriptor;
  HidReportLengths lengths;
  if (ReadSmallFile(hidDir + "/report_descriptor", &descriptor, kMaxReportDescriptorSize) &&
      ParseReportDescriptor(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size(),
                            &lengths)) {
    identity->haveCaps = true;
    identity->caps.inputReportByteLength = lengths.inputReportByteLength;
    identity->caps.outputReportByteLength = lengths.outputReportByteLength;
  }

  const std::string usbDir = UsbDeviceDir(hidDir);
  if (usbDir.empty()) {
    identity->haveAttributes = IdsFromUevent(hidDir, &identity->attributes);
    return true;
  }
  HidAttributes& a = identity->attributes;
  identity->haveAttributes = ReadHexAttribute(usbDir + "/idVendor", &a.vendorId) &&
                             ReadHexAttribute(usbDir + "/idProduct", &a.productId) &&
                             ReadHexAttribute(usbDir + "/bcdDevice", &a.versionNumber);
  // The kernel reads these string descriptors once at enumeration (in the
  // device's first language) and converts them from UTF-16 to UTF-8 without
  // trimming; the attribute is that text plus one newline. So they are the
  // device's own strings, trailing blanks included. A device without the
  // string has no attribute.
  identity->haveManufacturer = ReadAttribute(usbDir + "/manufacturer", &identity->manufacturer);
  identity->haveProduct = ReadAttribute(usbDir + "/product", &identity->product);
  return true;
}

std::unique_ptr<HidDevice> CreateHidrawDevice(int fd, HidrawIdentity identity) {
  if (fd < 0) return nullptr;
  return std::make_unique<HidrawDevice>(fd, std::move(identity));
}

bool ListHidrawFromSysfs(const std::string& sysRoot, const std::string& devRoot,
                         std::vector<HidrawNode>* nodes) {
  nodes->clear();
  DIR* dir = ::opendir((sysRoot + "/class/hidraw").c_str());
  if (!dir) return errno == ENOENT;  // no hidraw device at all
  std::vector<std::pair<unsigned long, std::string>> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("hidraw", 0) != 0 || name.size() == 6) continue;
    char* end = nullptr;
    unsigned long number = std::strtoul(name.c_str() + 6, &end, 10);
    if (*end != '\0') continue;
    found.emplace_back(number, name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  for (auto& [number, name] : found) nodes->push_back({name, devRoot + "/" + name});
  return true;
}

bool ListHidrawWithUdev(std::vector<HidrawNode>* nodes) {
  nodes->clear();
  udev* context = udev_new();
  if (!context) return false;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  bool ok = enumerate && udev_enumerate_add_match_subsystem(enumerate, "hidraw") >= 0 &&
            udev_enumerate_scan_devices(enumerate) >= 0;
  if (ok) {
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
      udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
      if (!device) continue;  // gone since the scan
      const char* devnode = udev_device_get_devnode(device);
      const char* sysname = udev_device_get_sysname(device);
      if (devnode && sysname) nodes->push_back({sysname, devnode});
      udev_device_unref(device);
    }
  }
  if (enumerate) udev_enumerate_unref(enumerate);
  udev_unref(context);
  return ok;
}

std::unique_ptr<DeviceLayer> CreateLinuxHidLayer(LinuxHidConfig config) {
  return std::make_unique<LinuxHidLayer>(std::move(config));
}

}  // namespace talvox
