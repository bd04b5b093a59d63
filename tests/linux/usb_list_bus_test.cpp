// The "检测" walk over the libusb-shaped device list: controller numbering by
// root hub, sysfs-style hub names, port lookup, and devices the host may not
// open. The library binding itself only lists, opens and sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "device/linux/usb_list_bus.h"
#include "support/test_support.h"

namespace talvox {
namespace {

struct Sent {
  std::string device;
  uint8_t index;
  uint16_t language;
  uint16_t length;
  bool operator==(const Sent& o) const {
    return device == o.device && index == o.index && language == o.language && length == o.length;
  }
};

// A fixed device list; devices named in `denied` refuse to open for lack of
// permission, those in `broken` for another reason.
class FakeAccess : public UsbDeviceAccess {
 public:
  FakeAccess(std::vector<ListedUsbDevice> devices, std::vector<Sent>* sent)
      : devices_(std::move(devices)), sent_(sent) {}
  std::set<std::string> denied;
  std::set<std::string> broken;
  int* lists = nullptr;

  bool List(std::vector<ListedUsbDevice>* devices) override {
    if (lists) ++*lists;
    *devices = devices_;
    return true;
  }
  UsbOpenResult Open(size_t index) override {
    const std::string name = ListedUsbDeviceName(devices_.at(index));
    if (denied.count(name)) return UsbOpenResult::NoPermission;
    if (broken.count(name)) return UsbOpenResult::Failed;
    return UsbOpenResult::Opened;
  }
  bool RequestStringDescriptor(size_t index, uint8_t descriptorIndex, uint16_t language,
                               uint16_t length) override {
    if (Open(index) != UsbOpenResult::Opened) return false;
    sent_->push_back({ListedUsbDeviceName(devices_.at(index)), descriptorIndex, language, length});
    return true;
  }

 private:
  std::vector<ListedUsbDevice> devices_;
  std::vector<Sent>* sent_;
};

ListedUsbDevice Root(uint8_t bus) { return {bus, {}, 0x1D6B, 0x0002, 0x0601, 2, true}; }
ListedUsbDevice Hub(uint8_t bus, std::vector<uint8_t> ports) {
  return {bus, std::move(ports), 0x05E3, 0x0608, 0x6060, 1, true};
}
ListedUsbDevice Device(uint8_t bus, std::vector<uint8_t> ports, uint16_t vid, uint16_t pid,
                       uint16_t rel) {
  return {bus, std::move(ports), vid, pid, rel, 3, false};
}

TEST(UsbListBus, Names) {
  EXPECT_EQ(ListedUsbDeviceName(Root(3)), "usb3");
  EXPECT_EQ(ListedUsbDeviceName(Hub(3, {1, 4})), "3-1.4");
  EXPECT_EQ(ListedUsbDeviceName(Device(12, {7}, 0, 0, 0)), "12-7");
}

TEST(UsbListBus, WalksTheListedTree) {
  std::vector<Sent> sent;
  // Listed out of order, as a library may; bus 2 is numbered first but is
  // the second root hub by bus number.
  std::vector<ListedUsbDevice> list = {
      Root(2),
      Device(2, {4}, 0x20B1, 0x0008, 0x06C6),  // wrong release: product string only
      Device(1, {1, 3, 2}, 0x152A, 0x85DD, 0x06F2),  // behind two hubs
      Hub(1, {1}),
      Root(1),
      Hub(1, {1, 3}),
      Device(1, {1, 1}, 0x046D, 0xC31C, 0x4910),
      Device(1, {2}, 0x20B1, 0x0008, 0x06C5),  // a card the user may not open
      Device(1, {5}, 0x20B1, 0x0008, 0x06C5),  // a card that fails to open otherwise
  };
  auto access = std::make_unique<FakeAccess>(list, &sent);
  access->denied = {"1-2", "1-1.1"};
  access->broken = {"1-5"};
  ListedUsbBus bus(std::move(access), 0x0804);

  std::string name;
  ASSERT_TRUE(bus.GetRootHubName(0, &name));
  EXPECT_EQ(name, "usb1");
  ASSERT_TRUE(bus.GetRootHubName(1, &name));
  EXPECT_EQ(name, "usb2");
  EXPECT_FALSE(bus.GetRootHubName(2, &name));
  EXPECT_EQ(bus.OpenHub(""), nullptr);  // the bare prefix names no hub
  EXPECT_EQ(bus.OpenHub("1-1.1"), nullptr);  // not a hub
  EXPECT_EQ(bus.OpenHub("usb9"), nullptr);

  // 1-5 could not be opened, but not for lack of permission: like a failed
  // request elsewhere, it still counts. 1-2 gets nothing and is not counted.
  EXPECT_EQ(DetectAndSwitchCards(bus), 2);
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"1-1", 1, 0x0804, 255},
                      {"1-1.3", 1, 0x0804, 255},
                      {"1-1.3.2", 3, 0x0804, 255},
                      {"1-1.3.2", 0xD9, 0x0804, 564},
                      {"2-4", 3, 0x0804, 255},
                  }));
  EXPECT_EQ(bus.InaccessibleCards(), std::vector<std::string>{"1-2"});
  EXPECT_EQ(DetectAndSwitchCards(bus), 2);  // a second walk reports it once again, not twice
  EXPECT_EQ(bus.InaccessibleCards(), std::vector<std::string>{"1-2"});
  EXPECT_NE(bus.AccessHint().find("70-talvox.rules"), std::string::npos);
}

TEST(UsbListBus, PortCountIsTheHighestUsedPort) {
  std::vector<Sent> sent;
  ListedUsbBus bus(std::make_unique<FakeAccess>(
                       std::vector<ListedUsbDevice>{Root(1), Device(1, {7}, 1, 2, 3), Root(2)}, &sent),
                   0x0409);
  std::string name;
  ASSERT_TRUE(bus.GetRootHubName(0, &name));
  auto hub = bus.OpenHub("usb1");
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->PortCount(), 7);
  UsbPortInfo info;
  ASSERT_TRUE(hub->GetPortInfo(3, &info));
  EXPECT_FALSE(info.connected);
  ASSERT_TRUE(hub->GetPortInfo(7, &info));
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.vendorId, 1);
  auto empty = bus.OpenHub("usb2");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->PortCount(), 0);
}

// One controller per root hub, and only ten of them, as the walk's rule has it.
TEST(UsbListBus, EleventhRootHubIsNotVisited) {
  std::vector<Sent> sent;
  std::vector<ListedUsbDevice> list;
  for (uint8_t bus = 1; bus <= 11; ++bus) {
    list.push_back(Root(bus));
    list.push_back(Device(bus, {1}, 0x20B1, 0x0008, 0x06C5));
  }
  int lists = 0;
  auto access = std::make_unique<FakeAccess>(list, &sent);
  access->lists = &lists;
  ListedUsbBus bus(std::move(access), 0x0409);
  EXPECT_EQ(DetectAndSwitchCards(bus), 10);
  EXPECT_EQ(lists, 1);  // one snapshot per walk
  EXPECT_EQ(DetectAndSwitchCards(bus), 10);
  EXPECT_EQ(lists, 2);
}

TEST(UsbListBus, NoLibraryCountsZero) {
  ListedUsbBus bus(nullptr, 0x0409);
  EXPECT_EQ(DetectAndSwitchCards(bus), 0);
}

TEST(UsbLanguage, LocaleNames) {
  const std::pair<const char*, uint16_t> rows[] = {
      {"zh_CN.UTF-8", 0x0804}, {"zh_TW.Big5", 0x0404}, {"zh_HK", 0x0C04},
      {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"de_DE@euro", 0x0407},
      {"ja_JP.eucJP", 0x0411}, {"en_IN", 0x0409},  // language only
      {"zh", 0x0804},          {"C.UTF-8", 0},       {"POSIX", 0},
      {"xx_YY", 0},            {"", 0},
  };
  for (const auto& [locale, id] : rows) EXPECT_EQ(LanguageIdForLocale(locale), id) << locale;
}

TEST(UsbLanguage, SystemLocaleFiles) {
  const std::string root = test::TempDir("locale");
  EXPECT_EQ(SystemLanguageId(root), 0x0409);  // nothing to be had
  std::filesystem::create_directories(root + "/etc/default");
  test::WriteFileBytes(root + "/etc/default/locale",
                       {'#', ' ', 'x', '\n', 'L', 'A', 'N', 'G', '=', '"', 'd', 'e', '_', 'D', 'E',
                        '.', 'U', 'T', 'F', '-', '8', '"', '\n'});
  EXPECT_EQ(SystemLanguageId(root), 0x0407);
  const std::string conf = "LC_TIME=en_GB.UTF-8\nLANG=zh_CN.UTF-8\n";
  test::WriteFileBytes(root + "/etc/locale.conf", std::vector<uint8_t>(conf.begin(), conf.end()));
  EXPECT_EQ(SystemLanguageId(root), 0x0804);  // locale.conf first
  const std::string unknown = "LANG=C.UTF-8\n";
  test::WriteFileBytes(root + "/etc/locale.conf",
                       std::vector<uint8_t>(unknown.begin(), unknown.end()));
  EXPECT_EQ(SystemLanguageId(root), 0x0407);  // no language there: the next file
}

}  // namespace
}  // namespace talvox
