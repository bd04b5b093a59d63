// Whole update jobs through the Linux backend: the engine finds the card in
// the fake sysfs tree and talks to it over the hidraw channel, while a virtual
// card plays the device on the other end of each socket pair, from the boot
// ROM through the flashloader to the restart. Each time the card leaves the
// bus its node closes; while it is away the node does not open.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "device/linux/hidraw_layer.h"
#include "card/virtual_card.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "fake_hidraw.h"
#include "package/pack/pack.h"
#include "package/package.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

// Plays `card` behind the nodes that the backend opens.
class CardBehindNodes {
 public:
  explicit CardBehindNodes(VirtualCard& card) : card_(card) {}
  ~CardBehindNodes() {
    stop_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& pump : pumps_) pump.join();
  }

  int Open(const std::string&) {
    if (!card_.IsHidPresent()) {
      errno = ENOENT;  // re-enumerating: no node
      return -1;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
      return -1;
    }
    card_.OnHandleOpened();
    const uint64_t generation = card_.busGeneration();
    std::lock_guard<std::mutex> lock(mutex_);
    pumps_.emplace_back([this, peer = ends[1], generation] { Pump(peer, generation); });
    ++opens;
    return ends[0];
  }

  std::atomic<int> opens{0};

 private:
  void Pump(int peer, uint64_t generation) {
    std::vector<uint8_t> message(4096);
    std::vector<uint8_t> report;
    // A report taken from the card must not be lost to a full socket: wait
    // for room as the host reads.
    auto send = [peer](const std::vector<uint8_t>& message) {
      for (int tries = 0; tries < 100; ++tries) {
        if (::send(peer, message.data(), message.size(), MSG_NOSIGNAL) >= 0) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd room{peer, POLLOUT, 0};
        ::poll(&room, 1, 10);
      }
      return false;
    };
    auto flush = [&] {
      while (card_.HasInputFor(generation) && card_.NextInputReport(generation, &report)) {
        if (!send(report)) return;
      }
    };
    while (!stop_) {
      if (card_.busGeneration() != generation) {
        flush();  // what it sent before leaving still arrives
        break;
      }
      pollfd entry{peer, POLLIN, 0};
      if (::poll(&entry, 1, 10) > 0) {
        ssize_t got = ::recv(peer, message.data(), message.size(), MSG_DONTWAIT);
        if (got == 0) break;  // the host closed the node
        if (got > 0) card_.ReceiveOutputReport(generation, message.data(), static_cast<size_t>(got));
      }
      flush();
    }
    ::close(peer);
  }

  VirtualCard& card_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

class Lines : public JobReporter {
 public:
  void AppendLog(const std::string& text) override { lines.push_back(text); }
  void SetPos(int pos) override { positions.push_back(pos); }
  std::vector<std::string> lines;
  std::vector<int> positions;
};

struct Rig {
  explicit Rig(VirtualCardConfig config) : card(std::move(config), SystemClock()), nodes(card) {
    ::signal(SIGPIPE, SIG_IGN);
    FakeUsbHid hid;
    hid.vendorId = card.hidAttributes().vendorId;
    hid.productId = card.hidAttributes().productId;
    sysfs.AddUsbHid(0, 1, hid);
    layer = CreateLinuxHidLayer(
        sysfs.Config([this](const std::string& devnode) { return nodes.Open(devnode); }));
  }
  FakeSysfs sysfs{TempDir("linux-e2e")};
  VirtualCard card;
  CardBehindNodes nodes;
  std::unique_ptr<DeviceLayer> layer;
};

FirmwarePackage Package(const std::vector<uint8_t>& payload) {
  std::string error;
  std::vector<uint8_t> bytes =
      BuildPackage({{kCoreEntryName, PackCZip(payload.data(), payload.size())}}, &error);
  EXPECT_FALSE(bytes.empty()) << error;
  return FirmwarePackage(std::move(bytes));
}

VirtualCardConfig RomCard() {
  VirtualCardConfig config;
  config.name = "linux";
  config.startMode = CardStartMode::BootRom;
  config.flashId = 0x16EF;
  config.reenumerateMs = 200;
  return config;
}

TEST(LinuxEndToEnd, BootRomToRestartOverHidraw) {
  Rig rig(RomCard());
  const std::vector<uint8_t> payload = FirmwareLikeBytes(20000, 0x11);
  FirmwarePackage package = Package(payload);
  const std::vector<uint8_t> flashloader = FlashloaderLikeBytes(3000);

  Lines reporter;
  CUSBUpdateThread engine(*rig.layer, reporter);
  engine.SetPackage(&package);
  engine.SetFlashloaderContainer(PackCZip(flashloader.data(), flashloader.size()));
  ASSERT_EQ(engine.RunUpdateJob(), 0);

  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)",
 "Flash ID = 0x16EF",
                                                      "Flash容量 : 8 M字节", "写入SPI NorFlash",
                                                      "重启设备!"}));
  EXPECT_EQ(reporter.positions.back(), 100);
  EXPECT_EQ(engine.devicePath(), rig.sysfs.devRoot() + "/hidraw0");
  EXPECT_EQ(rig.card.ReadFlash(0x2000, payload.size()), payload);
  EXPECT_EQ(rig.card.Fuse(kCardBootFuseWord) & kCardBootFuseBit, kCardBootFuseBit);
  EXPECT_TRUE(rig.card.IsFlashBootable());
  // One node for the probe, the boot-ROM stage, at least one probe of the
  // flashloader and its programming.
  EXPECT_GE(rig.nodes.opens.load(), 4);
}

// The card is pulled in the middle of programming: every transfer on the dead
// node fails, the job ends with an error instead of hanging, and a second job
// after the card is back finishes the update.
TEST(LinuxEndToEnd, CardPulledMidJobFailsAndARerunRecovers) {
  VirtualCardConfig config = RomCard();
  config.startMode = CardStartMode::Flashloader;
  CardFault fault;
  std::string error;
  ASSERT_TRUE(ParseCardFault("unplug@40", &fault, &error)) << error;
  config.faults.push_back(fault);
  Rig rig(config);
  const std::vector<uint8_t> payload = FirmwareLikeBytes(20000, 0x22);
  FirmwarePackage package = Package(payload);

  Lines reporter;
  CUSBUpdateThread engine(*rig.layer, reporter);
  engine.SetPackage(&package);
  EXPECT_NE(engine.RunUpdateJob(), 0);
  EXPECT_FALSE(rig.card.IsFlashBootable());

  rig.card.PowerCycle();  // plugged in again: no bootable flash, so the boot ROM
  engine.SetFlashloaderContainer(PackCZip(FlashloaderLikeBytes(3000).data(), 3000));
  EXPECT_EQ(engine.RunUpdateJob(), 0);
  EXPECT_EQ(rig.card.ReadFlash(0x2000, payload.size()), payload);
  EXPECT_TRUE(rig.card.IsFlashBootable());
}

}  // namespace
}  // namespace talvox::test
