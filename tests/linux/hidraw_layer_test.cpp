// The hidraw backend over a fake sysfs tree, with socket pairs standing in
// for the device nodes: what it reads about each interface, which one the
// probe takes, and how transfers end on a card that is slow, silent, gone or
// not ours to open.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "device/linux/hidraw_layer.h"
#include "device/probe.h"
#include "fake_hidraw.h"
#include "support/test_support.h"

namespace talvox::test {
namespace {

constexpr uint32_t kRomValue = 0x00000001;

class HidrawLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a socket end written after its peer closed
    nodes.onOpen = [this](const std::string& devnode, int peer) {
      peers[devnode] = peer;
      auto it = answers.find(devnode);
      if (it == answers.end()) return;
      for (const auto& report : it->second) SendOne(peer, report);
      if (closeAfterAnswer.count(devnode)) {
        ::close(peer);
        peers.erase(devnode);
      }
    };
  }
  void TearDown() override {
    for (auto& [node, fd] : peers) ::close(fd);
  }

  std::unique_ptr<DeviceLayer> Layer() { return CreateLinuxHidLayer(sysfs.Config(nodes.Opener())); }

  // Opens `devnode` through the layer with nothing queued.
  std::unique_ptr<HidDevice> OpenQuiet(DeviceLayer& layer, const std::string& devnode) {
    std::vector<std::string> paths;
    EXPECT_TRUE(layer.EnumerateHidInterfaces(&paths));
    return layer.OpenHidInterface(devnode);
  }

  FakeSysfs sysfs{TempDir("hidraw")};
  SocketNodes nodes;
  std::map<std::string, int> peers;  // node -> the card's end
  std::map<std::string, std::vector<std::vector<uint8_t>>> answers;
  std::set<std::string> closeAfterAnswer;
};

// Identification and first match over a tree with every kind of interface;
// enumeration follows the kernel's numbers (hidraw10 after hidraw5).
TEST_F(HidrawLayerTest, IdentifiesInterfacesAndTakesTheFirstCard) {
  FakeUsbHid keyboard;
  keyboard.vendorId = 0x046D;
  keyboard.productId = 0xC31C;
  keyboard.manufacturer = "Logitech";
  keyboard.product = "USB Keyboard";
  keyboard.descriptor = KeyboardDescriptor();
  FakeUsbHid wrongLengths;
  wrongLengths.descriptor = WrongLengthDescriptor();
  FakeUsbHid trimmed;
  trimmed.manufacturer = "NXP      SemiConductors Inc";  // trailing blank lost
  FakeUsbHid noStrings;
  noStrings.manufacturer.reset();
  noStrings.product.reset();
  FakeUsbHid flashloader;
  flashloader.productId = 0x0135;
  flashloader.release = 0x0002;
  FakeUsbHid second;

  const std::string kbd = sysfs.AddUsbHid(0, 1, keyboard);
  const std::string wrong = sysfs.AddUsbHid(1, 2, wrongLengths);
  const std::string trim = sysfs.AddUsbHid(2, 3, trimmed);
  const std::string bt = sysfs.AddBluetoothHid(3, 0x1FC9, 0x0130, BootRomDescriptor());
  const std::string strless = sysfs.AddUsbHid(4, 5, noStrings);
  const std::string card = sysfs.AddUsbHid(10, 6, flashloader);
  const std::string later = sysfs.AddUsbHid(5, 4, second);
  answers[card] = ModeRegisterAnswer(kFlashloaderSignature);
  answers[later] = ModeRegisterAnswer(kRomValue);

  auto layer = Layer();
  std::vector<std::string> paths;
  ASSERT_TRUE(layer->EnumerateHidInterfaces(&paths));
  EXPECT_EQ(paths, (std::vector<std::string>{kbd, wrong, trim, bt, strless, later, card}));

  // The probe takes hidraw5, the first card in that order, and never opens hidraw10.
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeBootRom);
  EXPECT_EQ(path, later);
  EXPECT_EQ(nodes.opened, (std::vector<std::string>{kbd, wrong, trim, bt, strless, later}));
  // The command it sent is a whole 1025-byte report.
  EXPECT_EQ(ReceiveOne(peers[later], 0).size(), kOutputReportLength);

  // The survey reads every interface.
  answers[later] = ModeRegisterAnswer(kRomValue);
  std::vector<InterfaceReport> reports = SurveyInterfaces(*layer);
  ASSERT_EQ(reports.size(), 7u);
  struct Expect {
    uint16_t vid, pid, release, input, output;
    const char* manufacturer;
    bool card;
    DeviceMode mode;
  };
  const Expect expect[] = {
      {0x046D, 0xC31C, 0x0001, 9, 2, "", false, ModeNone},  // other vendor: strings not read
      {0x1FC9, 0x0130, 0x0001, 64, 1025, "", false, ModeNone},
      {0x1FC9, 0x0130, 0x0001, 65, 1025, "NXP      SemiConductors Inc", false, ModeNone},
      {0x1FC9, 0x0130, 0x0000, 65, 1025, "", false, ModeNone},  // IDs from uevent, no strings
      {0x1FC9, 0x0130, 0x0001, 65, 1025, "", false, ModeNone},
      {0x1FC9, 0x0130, 0x0001, 65, 1025, "NXP      SemiConductors Inc ", true, ModeBootRom},
      {0x1FC9, 0x0135, 0x0002, 65, 1025, "NXP      SemiConductors Inc ", true, ModeFlashloader},
  };
  for (size_t i = 0; i < reports.size(); ++i) {
    const InterfaceReport& r = reports[i];
    SCOPED_TRACE(r.path);
    EXPECT_TRUE(r.opened);
    ASSERT_TRUE(r.haveAttributes);
    EXPECT_EQ(r.attributes.vendorId, expect[i].vid);
    EXPECT_EQ(r.attributes.productId, expect[i].pid);
    EXPECT_EQ(r.attributes.versionNumber, expect[i].release);
    ASSERT_TRUE(r.haveCaps || expect[i].vid != 0x1FC9);
    EXPECT_EQ(r.caps.inputReportByteLength, expect[i].vid == 0x1FC9 ? expect[i].input : 0);
    EXPECT_EQ(r.manufacturer, expect[i].manufacturer);
    EXPECT_EQ(r.isCard, expect[i].card);
    EXPECT_EQ(r.mode, expect[i].mode);
    // Both cards answer the register read: the boot ROM with its 5-byte
    // security report, which the channel gives the probe as 65 bytes.
    EXPECT_EQ(r.registerRead, expect[i].card);
  }
  EXPECT_EQ(reports[6].product, "SE Blank RT Family ");
  EXPECT_TRUE(layer->InaccessibleDevices().empty());
}

// A card's port is its USB device's sysfs name, which stays while the card
// re-enumerates; the probe of a job that waits for its card opens nothing
// elsewhere.
TEST_F(HidrawLayerTest, PortIsTheUsbDevicesSysfsName) {
  const std::string direct = sysfs.AddUsbHid(0, 6, FakeUsbHid{});
  const std::string hubbed = sysfs.AddUsbHidAt(1, "1-2.3", FakeUsbHid{});
  const std::string bt = sysfs.AddBluetoothHid(2, 0x1FC9, 0x0130, BootRomDescriptor());
  answers[hubbed] = ModeRegisterAnswer(kFlashloaderSignature);

  auto layer = Layer();
  std::vector<std::string> paths;
  ASSERT_TRUE(layer->EnumerateHidInterfaces(&paths));
  EXPECT_EQ(layer->PortOf(direct), "1-6");
  EXPECT_EQ(layer->PortOf(hubbed), "1-2.3");
  EXPECT_EQ(layer->PortOf(bt), "");  // not on USB: no port to tell

  std::string path;
  EXPECT_EQ(ProbeCardAt(*layer, "1-2.3", &path), ModeFlashloader);
  EXPECT_EQ(path, hubbed);
  EXPECT_EQ(nodes.opened, std::vector<std::string>{hubbed});
  EXPECT_EQ(ProbeCardAt(*layer, "1-7", &path), ModeNone);
  EXPECT_EQ(path, "");

  // The card came back under another hidraw number, on the same port.
  sysfs.RemoveNode(1);
  const std::string again = sysfs.AddUsbHidAt(5, "1-2.3", FakeUsbHid{});
  ASSERT_TRUE(layer->EnumerateHidInterfaces(&paths));
  EXPECT_EQ(layer->PortOf(again), "1-2.3");
}

// Interfaces without read rights are skipped like any that does not open, and
// reported with their IDs so that the user can be told how to get access.
TEST_F(HidrawLayerTest, NodesWithoutPermissionAreReported) {
  FakeUsbHid locked;
  locked.readable = false;
  FakeUsbHid lockedKeyboard = locked;
  lockedKeyboard.vendorId = 0x046D;
  lockedKeyboard.descriptor = KeyboardDescriptor();
  const std::string kbd = sysfs.AddUsbHid(0, 1, lockedKeyboard);
  const std::string card = sysfs.AddUsbHid(1, 2, locked);
  auto layer = Layer();
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeNone);
  EXPECT_TRUE(nodes.opened.empty());
  std::vector<InaccessibleDevice> denied = layer->InaccessibleDevices();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].path, kbd);
  EXPECT_EQ(denied[0].vendorId, 0x046D);
  EXPECT_EQ(denied[1].path, card);
  EXPECT_EQ(denied[1].vendorId, 0x1FC9);
  EXPECT_EQ(denied[1].productId, 0x0130);
  const std::string hint = layer->AccessHint();
  EXPECT_NE(hint.find("70-talvox.rules"), std::string::npos);
  EXPECT_NE(hint.find("cmake --install"), std::string::npos);
  EXPECT_NE(hint.find("udevadm"), std::string::npos);

  // A new enumeration starts a new list.
  sysfs.RemoveNode(0);
  sysfs.RemoveNode(1);
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeNone);
  EXPECT_TRUE(layer->InaccessibleDevices().empty());
}

// A node that vanished between enumeration and open, and a path that does not
// fit DevicePath, are passed over; the next card is taken.
TEST_F(HidrawLayerTest, VanishedNodeAndOverlongPathArePassedOver) {
  const std::string gone = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  const std::string card = sysfs.AddUsbHid(1, 2, FakeUsbHid{});
  answers[card] = ModeRegisterAnswer(kFlashloaderSignature);
  LinuxHidConfig config = sysfs.Config(nodes.Opener());
  const std::string longPath = "/dev/" + std::string(1100, 'x') + "/hidraw1";
  auto inner = config.enumerate;
  config.enumerate = [&](std::vector<HidrawNode>* list) {
    if (!inner(list)) return false;
    sysfs.RemoveNode(0);  // unplugged right after the scan
    list->insert(list->begin() + 1, HidrawNode{"hidraw1", longPath});
    return true;
  };
  auto layer = CreateLinuxHidLayer(config);
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeFlashloader);
  EXPECT_EQ(path, card);
  EXPECT_EQ(nodes.opened, std::vector<std::string>{card});
  (void)gone;
}

// A card that never answers the register read: still the card, in boot-ROM
// mode, after the read's one-second wait.
TEST_F(HidrawLayerTest, SilentCardIsTakenAsBootRom) {
  const std::string card = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  auto layer = Layer();
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeBootRom);
  EXPECT_EQ(path, card);
}

// The transfers one by one, with short time-outs.
TEST_F(HidrawLayerTest, TransfersMoveWholeReports) {
  const std::string node = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  auto layer = Layer();
  auto device = OpenQuiet(*layer, node);
  ASSERT_NE(device, nullptr);
  const int peer = peers[node];

  // A write delivers the report whole; hidraw's write waits for the device,
  // so it never counts as "at once" and its byte count is checked.
  std::vector<uint8_t> out(kOutputReportLength, 0xA5);
  out[0] = 1;
  TransferOutcome sent = device->WriteReport(out.data(), out.size(), 200);
  EXPECT_TRUE(sent.completed);
  EXPECT_FALSE(sent.immediate);
  EXPECT_EQ(sent.transferred, kOutputReportLength);
  EXPECT_EQ(ReceiveOne(peer, 0), out);

  // A queued report completes at once. hidraw gives each report at the
  // length the device sent it (the boot ROM's security report is 5 bytes); the
  // reader gets the interface's input report length, zero-filled behind it,
  // as on Windows.
  uint8_t in[kInputReportLength];
  const std::vector<uint8_t> shortReport(40, 4);
  const std::vector<uint8_t> queued[] = {RomSecurityReport(), shortReport,
                                         InputReport(4, {1, 2, 3})};
  for (const auto& report : queued) ASSERT_TRUE(SendOne(peer, report));
  TransferOutcome got;
  for (const auto& report : queued) {
    std::fill(std::begin(in), std::end(in), 0xEE);
    got = device->ReadReport(in, sizeof in, 200);
    EXPECT_TRUE(got.completed);
    EXPECT_TRUE(got.immediate);
    EXPECT_EQ(got.transferred, kInputReportLength);
    std::vector<uint8_t> padded = report;
    padded.resize(kInputReportLength, 0);
    EXPECT_EQ(std::vector<uint8_t>(in, in + sizeof in), padded);
  }

  // A report longer than the interface's input reports is not one the card
  // can send: the read fails rather than hand over part of it. The next
  // report is read whole.
  ASSERT_TRUE(SendOne(peer, std::vector<uint8_t>(kInputReportLength + 1, 4)));
  ASSERT_TRUE(SendOne(peer, RomSecurityReport()));
  EXPECT_FALSE(device->ReadReport(in, sizeof in, 30).completed);
  got = device->ReadReport(in, sizeof in, 200);
  EXPECT_TRUE(got.completed);
  EXPECT_EQ(got.transferred, kInputReportLength);
  EXPECT_EQ(in[0], 3);

  // A report that comes while the read waits.
  std::thread late([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendOne(peer, InputReport(4));
  });
  got = device->ReadReport(in, sizeof in, 5000);
  late.join();
  EXPECT_TRUE(got.completed);
  EXPECT_FALSE(got.immediate);
  EXPECT_EQ(in[0], 4);

  // Nothing comes: the read ends at its time-out, not completed.
  got = device->ReadReport(in, sizeof in, 30);
  EXPECT_FALSE(got.completed);
}

// CancelIo drops the answers that came too late, so the next command reads
// its own answer, intact.
TEST_F(HidrawLayerTest, CancelDropsLateReports) {
  const std::string node = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  auto layer = Layer();
  auto device = OpenQuiet(*layer, node);
  ASSERT_NE(device, nullptr);
  const int peer = peers[node];
  for (uint8_t id = 1; id <= 3; ++id) ASSERT_TRUE(SendOne(peer, InputReport(id)));
  device->CancelIo();
  uint8_t in[kInputReportLength];
  EXPECT_FALSE(device->ReadReport(in, sizeof in, 30).completed);
  ASSERT_TRUE(SendOne(peer, InputReport(4, {1, 2, 3})));
  TransferOutcome got = device->ReadReport(in, sizeof in, 200);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.transferred, kInputReportLength);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{4, 1, 2, 3}));
}

// A device that takes no more reports: the write waits its limit and fails.
TEST_F(HidrawLayerTest, WriteToAFullDeviceTimesOut) {
  const std::string node = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  auto layer = Layer();
  auto device = OpenQuiet(*layer, node);
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> out(kOutputReportLength, 0);
  out[0] = 2;
  bool timedOut = false;
  for (int i = 0; i < 100000 && !timedOut; ++i) {
    timedOut = !device->WriteReport(out.data(), out.size(), 20).completed;
  }
  EXPECT_TRUE(timedOut);
}

// The card leaves in the middle of a command: what it sent before is still
// read, then every transfer fails (after its time-out) and none completes
// again.
TEST_F(HidrawLayerTest, CardThatClosesMidCommand) {
  const std::string node = sysfs.AddUsbHid(0, 1, FakeUsbHid{});
  answers[node] = {InputReport(3, {0x56, 0x78, 0x78, 0x56})};
  closeAfterAnswer.insert(node);
  auto layer = Layer();
  auto device = OpenQuiet(*layer, node);
  ASSERT_NE(device, nullptr);
  uint8_t in[kInputReportLength];
  EXPECT_TRUE(device->ReadReport(in, sizeof in, 200).completed);
  EXPECT_FALSE(device->ReadReport(in, sizeof in, 30).completed);
  std::vector<uint8_t> out(kOutputReportLength, 0);
  EXPECT_FALSE(device->WriteReport(out.data(), out.size(), 30).completed);
  device->CancelIo();
  EXPECT_FALSE(device->ReadReport(in, sizeof in, 30).completed);

  // The probe of such a card: the register read fails, so boot ROM.
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeBootRom);
  EXPECT_EQ(path, node);
}

// The host's own enumeration and nodes work where they exist; here that is
// at least a valid, possibly empty, list.
TEST(HidrawHost, UdevEnumerationRuns) {
  std::vector<HidrawNode> nodes;
  if (!ListHidrawWithUdev(&nodes)) GTEST_SKIP() << "no udev on this host";
  for (const HidrawNode& node : nodes) {
    EXPECT_EQ(node.name.rfind("hidraw", 0), 0u);
    EXPECT_FALSE(node.devnode.empty());
  }
}

}  // namespace
}  // namespace talvox::test
