#include "device/linux/usb_list_bus.h"

#include <algorithm>
#include <cstring>

#include "device/linux/linux_util.h"

namespace talvox {

std::string ListedUsbDeviceName(const ListedUsbDevice& device) {
  if (device.ports.empty()) return "usb" + std::to_string(device.bus);
  std::string name = std::to_string(device.bus) + "-";
  for (size_t i = 0; i < device.ports.size(); ++i) {
    if (i) name += '.';
    name += std::to_string(device.ports[i]);
  }
  return name;
}

class ListedUsbBus::Hub : public UsbHub {
 public:
  Hub(ListedUsbBus& bus, size_t index) : bus_(bus), index_(index) {}

  int PortCount() override {
    const ListedUsbDevice& hub = bus_.devices_[index_];
    int highest = 0;
    for (const ListedUsbDevice& d : bus_.devices_) {
      if (d.bus == hub.bus && d.ports.size() == hub.ports.size() + 1 &&
          std::equal(hub.ports.begin(), hub.ports.end(), d.ports.begin())) {
        highest = std::max<int>(highest, d.ports.back());
      }
    }
    return highest;
  }

  bool GetPortInfo(int port, UsbPortInfo* info) override {
    *info = UsbPortInfo{};
    int child = bus_.Child(index_, port);
    if (child < 0) return true;  // nothing connected
    const ListedUsbDevice& d = bus_.devices_[static_cast<size_t>(child)];
    *info = UsbPortInfo{true, d.isHub, d.vendorId, d.productId, d.bcdDevice, d.iProduct};
    return true;
  }

  bool GetAttachedHubName(int port, std::string* name) override {
    int child = bus_.Child(index_, port);
    if (child < 0 || !bus_.devices_[static_cast<size_t>(child)].isHub) return false;
    *name = ListedUsbDeviceName(bus_.devices_[static_cast<size_t>(child)]);
    return true;
  }

  bool RequestStringDescriptor(int port, uint8_t index, uint16_t language,
                               uint16_t length) override {
    int child = bus_.Child(index_, port);
    if (child < 0 || !bus_.MayOpen(static_cast<size_t>(child))) return false;
    return bus_.access_->RequestStringDescriptor(static_cast<size_t>(child), index, language,
                                                 length ? length : kProductStringLength);
  }

  bool MayOpenDevice(int port) override {
    int child = bus_.Child(index_, port);
    return child >= 0 && bus_.MayOpen(static_cast<size_t>(child));
  }

 private:
  ListedUsbBus& bus_;
  size_t index_;
};

ListedUsbBus::ListedUsbBus(std::unique_ptr<UsbDeviceAccess> access, uint16_t language)
    : access_(std::move(access)), language_(language) {}

bool ListedUsbBus::GetRootHubName(int number, std::string* name) {
  // The walk asks for controller 0 first: each walk works on a fresh list.
  if (number == 0 || !listed_) {
    listed_ = true;
    devices_.clear();
    rootHubs_.clear();
    opened_.clear();
    denied_.clear();
    if (!access_ || !access_->List(&devices_)) devices_.clear();
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i].ports.empty()) rootHubs_.push_back(i);
    }
    std::sort(rootHubs_.begin(), rootHubs_.end(),
              [this](size_t a, size_t b) { return devices_[a].bus < devices_[b].bus; });
  }
  if (number < 0 || static_cast<size_t>(number) >= rootHubs_.size()) return false;
  *name = ListedUsbDeviceName(devices_[rootHubs_[static_cast<size_t>(number)]]);
  return true;
}

std::unique_ptr<UsbHub> ListedUsbBus::OpenHub(const std::string& name) {
  int index = Find(name);
  if (index < 0) return nullptr;
  const ListedUsbDevice& device = devices_[static_cast<size_t>(index)];
  if (!device.isHub && !device.ports.empty()) return nullptr;
  return std::make_unique<Hub>(*this, static_cast<size_t>(index));
}

std::string ListedUsbBus::AccessHint() { return linux_backend::AccessHintText(); }

int ListedUsbBus::Find(const std::string& name) const {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (ListedUsbDeviceName(devices_[i]) == name) return static_cast<int>(i);
  }
  return -1;
}

int ListedUsbBus::Child(size_t hub, int port) const {
  if (port < 1 || port > 255) return -1;
  const ListedUsbDevice& parent = devices_[hub];
  for (size_t i = 0; i < devices_.size(); ++i) {
    const ListedUsbDevice& d = devices_[i];
    if (d.bus == parent.bus && d.ports.size() == parent.ports.size() + 1 &&
        std::equal(parent.ports.begin(), parent.ports.end(), d.ports.begin()) &&
        d.ports.back() == port) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool ListedUsbBus::MayOpen(size_t index) {
  auto it = opened_.find(index);
  if (it == opened_.end()) {
    UsbOpenResult result = access_->Open(index);
    it = opened_.emplace(index, result).first;
    const ListedUsbDevice& d = devices_[index];
    if (result == UsbOpenResult::NoPermission && IsKnownCard(d.vendorId, d.productId, d.bcdDevice)) {
      denied_.push_back(ListedUsbDeviceName(d));
    }
  }
  // A device that failed to open for another reason (gone, busy) is treated
  // as the other hosts treat it: the request is tried and fails.
  return it->second != UsbOpenResult::NoPermission;
}

// ---- Language ------------------------------------------------------------------------

uint16_t LanguageIdForLocale(const std::string& locale) {
  // Language and territory before any ".codeset" or "@modifier".
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  struct Entry {
    const char* name;
    uint16_t id;
  };
  static const Entry kExact[] = {
      {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
      {"zh_MO", 0x1404}, {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09},
      {"en_CA", 0x1009}, {"de_DE", 0x0407}, {"de_AT", 0x0C07}, {"de_CH", 0x0807},
      {"fr_FR", 0x040C}, {"fr_CA", 0x0C0C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
      {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412},
      {"ru_RU", 0x0419}, {"it_IT", 0x0410}, {"nl_NL", 0x0413}, {"pl_PL", 0x0415},
  };
  static const Entry kLanguage[] = {
      {"zh", 0x0804}, {"en", 0x0409}, {"de", 0x0407}, {"fr", 0x040C}, {"es", 0x0C0A},
      {"pt", 0x0416}, {"ja", 0x0411}, {"ko", 0x0412}, {"ru", 0x0419}, {"it", 0x0410},
      {"nl", 0x0413}, {"pl", 0x0415},
  };
  for (const Entry& e : kExact) {
    if (name == e.name) return e.id;
  }
  std::string language = name.substr(0, name.find('_'));
  for (const Entry& e : kLanguage) {
    if (language == e.name) return e.id;
  }
  return 0;  // "C", "POSIX", or a language not in the table
}

uint16_t SystemLanguageId(const std::string& root) {
  // The system's locale, not the user's: what the machine was set up with.
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    std::string text;
    if (!linux_backend::ReadSmallFile(root + file, &text)) continue;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("LANG=", 0) != 0) continue;
      std::string value = line.substr(5);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (uint16_t id = LanguageIdForLocale(value)) return id;
    }
  }
  return 0x0409;
}

}  // namespace talvox
