// A card served on a Unix-domain socket in a thread, reached through the
// client layer: enumeration, the probe, the boot-ROM stage with the
// connection closing at the jump, the flashloader, restart into the firmware
// and the mode-switch request, the port the card names. The server against
// clients that are not the tool, and its socket file. Plus the list of socket
// paths.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "device/probe.h"
#include "device/served/card_wire.h"
#include "device/served/socket_card.h"
#include "card/card_servers.h"
#include "card/virtual_card.h"
#include "support/card_reports.h"
#include "support/test_support.h"

namespace talvox {
namespace {

using Report = std::vector<uint8_t>;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

bool Command(HidDevice& device, uint16_t code, uint32_t address = 0, uint8_t format = 0,
             uint32_t count = 0, uint32_t data = 0) {
  Report r = test::CommandReport(code, address, format, count, data);
  return device.WriteReport(r.data(), r.size(), kReportTimeoutMs).completed;
}

bool Data(HidDevice& device, const std::vector<uint8_t>& bytes) {
  Report r(kOutputReportLength, 0);
  r[0] = 2;
  for (size_t at = 0; at < bytes.size(); at += 1024) {
    size_t n = std::min<size_t>(1024, bytes.size() - at);
    std::copy(bytes.begin() + at, bytes.begin() + at + n, r.begin() + 1);
    if (!device.WriteReport(r.data(), r.size(), kReportTimeoutMs).completed) return false;
  }
  return true;
}

// One input report; empty when none came.
Report Read(HidDevice& device) {
  Report r(kInputReportLength, 0);
  TransferOutcome outcome = device.ReadReport(r.data(), r.size(), kReportTimeoutMs);
  if (!outcome.completed) return {};
  r.resize(outcome.transferred);
  return r;
}

// Security report then status report: the status word, or -1.
int64_t Status(HidDevice& device) {
  Report hab = Read(device);
  if (hab.size() != 65 || hab[0] != 3 || Le32(&hab[1]) != kCardHabOpen) return -1;
  Report status = Read(device);
  if (status.size() != 65 || status[0] != 4) return -1;
  return Le32(&status[1]);
}

// A client of our own on the wire, for what the tool's client never does.
class RawClient {
 public:
  explicit RawClient(const std::string& socketPath)
      : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // One message; empty when the server ended the connection or nothing came
  // within `timeoutMs`.
  Report Receive(int timeoutMs = 2000) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return {};
    Report message(8192);
    ssize_t got = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
    message.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return message;
  }
  bool Send(const void* data, size_t length) {
    return ::send(fd_, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }

 private:
  int fd_;
  bool connected_ = false;
};

class SocketCardTest : public ::testing::Test {
 protected:
  void Serve(VirtualCardConfig config, CardServerLimits limits = {}) {
    dir_ = test::TempDir("socket_card");
    socket_ = dir_ + "/card.sock";
    card_ = std::make_unique<VirtualCard>(config, SystemClock());
    server_ = std::thread([this, limits] {
      result_ = ServeCardOnSocket(*card_, socket_, stop_, [this] { ready_ = true; }, &error_,
                                  limits);
    });
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ready_) << error_;
    layer_ = CreateSocketCardLayer({socket_}, clientClock_);
    ASSERT_TRUE(layer_);
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    EXPECT_EQ(result_, 0) << error_;
    if (!socket_.empty()) {
      EXPECT_FALSE(std::filesystem::exists(socket_));
    }
  }
  // Waits (really) until the card enumerates as a HID device again.
  bool WaitForHid() {
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> paths;
      layer_->EnumerateHidInterfaces(&paths);
      if (!paths.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_, socket_, error_;
  std::unique_ptr<VirtualCard> card_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  int32_t result_ = 0;
  std::thread server_;
  // Time-outs on a connection the card has closed pass on this clock, so the
  // test does not wait them out.
  VirtualClock clientClock_;
  std::unique_ptr<DeviceLayer> layer_;
};

TEST_F(SocketCardTest, WholeLifeOfACardOverTheSocket) {
  VirtualCardConfig config;
  config.startMode = CardStartMode::BootRom;
  config.reenumerateMs = 200;
  Serve(config);
  const std::string path = SocketCardDevicePath(socket_);

  // Enumeration and the probe see the boot ROM.
  std::vector<std::string> paths;
  ASSERT_TRUE(layer_->EnumerateHidInterfaces(&paths));
  EXPECT_EQ(paths, std::vector<std::string>{path});
  std::string found;
  EXPECT_EQ(ProbeDeviceMode(*layer_, &found), ModeBootRom);
  EXPECT_EQ(found, path);

  // The boot-ROM stage over one connection.
  {
    auto device = layer_->OpenHidInterface(path);
    ASSERT_TRUE(device);
    HidAttributes attributes;
    std::string product;
    ASSERT_TRUE(device->GetAttributes(&attributes) && device->GetProductString(&product));
    EXPECT_EQ(attributes.vendorId, 0x1FC9);
    EXPECT_EQ(product, "SE Blank RT Family ");
    std::vector<uint8_t> image(0x2000 + 2000, 0);
    PutLe32(image, 0x2004, 0x20002415);
    PutLe32(image, 0x400, 0x402000D1);
    PutLe32(image, 0x404, 0x20002415);
    PutLe32(image, 0x410, 0x20000420);
    PutLe32(image, 0x414, 0x20000400);
    PutLe32(image, 0x420, 0x20000000);
    PutLe32(image, 0x424, static_cast<uint32_t>(image.size()));
    ASSERT_TRUE(Command(*device, 0x0404, 0x20000000, 0, static_cast<uint32_t>(image.size())));
    ASSERT_TRUE(Data(*device, image));
    EXPECT_EQ(Status(*device), kCardWriteFileComplete);
    ASSERT_TRUE(Command(*device, 0x0C0C));
    EXPECT_EQ(Status(*device), kCardSkipDcdAck);
    ASSERT_TRUE(Command(*device, 0x0B0B, 0x20000400));
    Report hab = Read(*device);
    ASSERT_EQ(hab.size(), 65u);
    EXPECT_EQ(hab[0], 3);
    // The card hung up when it left the bus: transfers never complete now.
    EXPECT_TRUE(Read(*device).empty());
    EXPECT_FALSE(Command(*device, 0x15A0));
  }

  // The flashloader comes up after the delay and programs the flash.
  ASSERT_TRUE(WaitForHid());
  EXPECT_EQ(ProbeDeviceMode(*layer_, &found), ModeFlashloader);
  {
    auto device = layer_->OpenHidInterface(path);
    ASSERT_TRUE(device);
    ASSERT_TRUE(Command(*device, 0x15A0));
    EXPECT_EQ(Read(*device)[0], 3);
    Report id = Read(*device);
    ASSERT_EQ(id.size(), 65u);
    EXPECT_EQ(id[5] | id[6] << 8, 0x16EF);

    std::vector<uint8_t> head(0x2000, 0xFF);
    head[0] = 'F', head[1] = 'C', head[2] = 'F', head[3] = 'B';
    PutLe32(head, 0x1000, 0x412000D1);
    PutLe32(head, 0x1010, 0x1020);
    PutLe32(head, 0x1014, 0x1000);
    for (uint32_t sector = 0; sector < 2; ++sector) {
      ASSERT_TRUE(Command(*device, 0x15A3, sector * 4096));
      EXPECT_EQ(Status(*device), 0);
      ASSERT_TRUE(Command(*device, 0x15A5, sector * 4096, 0, 4096));
      ASSERT_TRUE(Data(*device, std::vector<uint8_t>(head.begin() + sector * 4096,
                                                     head.begin() + (sector + 1) * 4096)));
      EXPECT_EQ(Status(*device), 0);
    }
    // A read of one sector: the security report and 64 data reports.
    ASSERT_TRUE(Command(*device, 0x15A6, 0x1000, 1, 4096));
    EXPECT_EQ(Read(*device)[0], 3);
    std::vector<uint8_t> back;
    for (int i = 0; i < 64; ++i) {
      Report r = Read(*device);
      ASSERT_EQ(r.size(), 65u);
      back.insert(back.end(), r.begin() + 1, r.end());
    }
    EXPECT_TRUE(std::equal(back.begin(), back.end(), head.begin() + 0x1000));
    ASSERT_TRUE(Command(*device, 0x35A7, 6, 0, 0, 0x10));
    EXPECT_EQ(Status(*device), 0);
    ASSERT_TRUE(Command(*device, 0x0C0C));
    EXPECT_EQ(Status(*device), 0);  // RESTART answers before the reset
  }

  // Running firmware: not HID, listed as a USB device, switched back by 0xD9.
  std::vector<UsbDeviceEntry> usb;
  for (int i = 0; i < 200 && usb.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    layer_->EnumerateUsbDevices(&usb);
  }
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].path, path);
  EXPECT_EQ(usb[0].vendorId, 0x20B1);
  EXPECT_EQ(usb[0].productId, 0x0008);
  EXPECT_EQ(usb[0].bcdDevice, 0x06C5);
  EXPECT_EQ(ProbeDeviceMode(*layer_, &found), ModeNone);
  EXPECT_TRUE(layer_->RequestStringDescriptor(path, 2, 0x0409, 255));
  EXPECT_EQ(card_->mode(), CardMode::Running);
  EXPECT_TRUE(layer_->RequestStringDescriptor(path, 0xD9, 0x0804, 564));
  EXPECT_EQ(card_->mode(), CardMode::Absent);
  // Absent: the card accepts and hangs up, so it is not enumerated.
  layer_->EnumerateHidInterfaces(&paths);
  layer_->EnumerateUsbDevices(&usb);
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(usb.empty());
  ASSERT_TRUE(WaitForHid());
  EXPECT_EQ(ProbeDeviceMode(*layer_, &found), ModeBootRom);
}

// Each report travels at the length the card sends it (the boot ROM's
// security report is 5 bytes, a short fault takes one more byte off); the
// client hands every read the whole input report length, as hid.dll does.
TEST_F(SocketCardTest, ReportsTravelAtTheirOwnLengthAndArriveWhole) {
  VirtualCardConfig config;
  config.startMode = CardStartMode::BootRom;
  CardFault fault;
  ASSERT_TRUE(ParseCardFault("short@READ_REGISTER#2", &fault, nullptr));
  config.faults.push_back(fault);
  Serve(config);
  {
    // On the wire, seen by a client of our own.
    RawClient client(socket_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Receive()[0], '{');  // the identity
    Report command = test::CommandReport(0x0101, kCardModeRegister, 0x20, 1);
    ASSERT_TRUE(client.Send(command.data(), command.size()));
    EXPECT_EQ(client.Receive(), (Report{3, 0x56, 0x78, 0x78, 0x56}));
    EXPECT_EQ(client.Receive().size(), 65u);
  }
  // Through the client, the second time short by a byte each.
  auto device = layer_->OpenHidInterface(SocketCardDevicePath(socket_));
  ASSERT_TRUE(device);
  ASSERT_TRUE(Command(*device, 0x0101, kCardModeRegister, 0x20, 1));
  Report hab = Read(*device);
  Report value = Read(*device);
  ASSERT_EQ(hab.size(), 65u);
  ASSERT_EQ(value.size(), 65u);
  EXPECT_EQ(Le32(&hab[1]), kCardHabOpen & 0x00FFFFFF);  // its last HAB byte lost
  EXPECT_EQ(Le32(&value[1]), kCardModeRegisterValue);
  EXPECT_TRUE(std::all_of(hab.begin() + 4, hab.end(), [](uint8_t b) { return b == 0; }));
}

// The port a card is served as plugged into stays with it through its modes:
// the job follows a card by it. Without a port the card names its name.
TEST_F(SocketCardTest, TheCardNamesItsPortInEveryMode) {
  VirtualCardConfig config;
  config.name = "left";
  config.port = "1-2.3";
  config.startMode = CardStartMode::Running;
  config.reenumerateMs = 20;
  Serve(config);
  const std::string path = SocketCardDevicePath(socket_);
  std::vector<UsbDeviceEntry> usb;
  ASSERT_TRUE(layer_->EnumerateUsbDevices(&usb));
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].port, "1-2.3");
  EXPECT_EQ(layer_->PortOf(path), "1-2.3");
  ASSERT_TRUE(layer_->RequestStringDescriptor(path, 0xD9, 0x0804, 564));
  ASSERT_TRUE(WaitForHid());
  EXPECT_EQ(layer_->PortOf(path), "1-2.3");
  // Held open, the card is not asked again.
  auto device = layer_->OpenHidInterface(path);
  ASSERT_TRUE(device);
  EXPECT_EQ(layer_->PortOf(path), "1-2.3");
  EXPECT_EQ(layer_->PortOf("virtual:/elsewhere"), "");

  config.port.clear();
  VirtualCard unnamed(config, SystemClock());
  std::string identity = CardIdentityMessage(unnamed, CardMode::Running);
  CardIdentity parsed;
  ASSERT_TRUE(ParseCardIdentity(std::vector<uint8_t>(identity.begin(), identity.end()), &parsed));
  EXPECT_EQ(parsed.port, "left");
}

// Any local program can connect; whatever a running card is sent, it answers
// with a stall and goes on serving.
TEST_F(SocketCardTest, MalformedControlRequestsAreStalledAndTheServerServesOn) {
  VirtualCardConfig config;
  config.startMode = CardStartMode::Running;
  Serve(config);
  const std::string stall = "{\"result\":\"stall\"}";
  const std::string tail = ",\"language\":1033,\"length\":255}";
  const std::vector<std::string> requests = {
      "{\"request\":1}",
      "{\"request\":null,\"type\":3,\"index\":1" + tail,
      "not json",
      "[\"get_descriptor\"]",
      "\"get_descriptor\"",
      "{\"request\":\"get_descriptor\",\"type\":\"3\",\"index\":1" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":-1" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":1.5" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":256" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":1e400" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":99999999999999999999999" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":{}" + tail,
      "{\"request\":\"get_descriptor\",\"type\":3,\"index\":1}",
      std::string(kCardWireMaxMessage + 100, '['),
      std::string("{\"request\":\"get_\0descriptor\"}", 27),
  };
  RawClient client(socket_);
  ASSERT_TRUE(client.connected());
  ASSERT_FALSE(client.Receive().empty());  // the identity
  for (const auto& request : requests) {
    ASSERT_TRUE(client.Send(request)) << request.substr(0, 80);
    Report answer = client.Receive();
    EXPECT_EQ(std::string(answer.begin(), answer.end()), stall) << request.substr(0, 80);
  }
  // The same connection and the server still work.
  ASSERT_TRUE(client.Send(DescriptorRequestMessage(1, 0x0409, 255)));
  Report answer = client.Receive();
  const std::string text(answer.begin(), answer.end());
  EXPECT_NE(text.find("\"result\":\"ok\""), std::string::npos) << text;
  EXPECT_EQ(card_->mode(), CardMode::Running);
}

// A client that holds the card without sending or reading anything is let
// go after the idle time-out, so the next one gets the card.
// A socket at a --card path that another user serves is no card of ours:
// the tool does not take it for one, so no firmware is ever sent to it.
// (Only root can play the other user.)
TEST(SocketCardPeer, ACardServedByAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  const std::string dir = test::TempDir("socket_card_peer");
  ::chmod(dir.c_str(), 0777);
  const std::string socket = dir + "/card.sock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    VirtualCardConfig config;
    config.startMode = CardStartMode::Flashloader;
    VirtualCard card(config, SystemClock());
    std::atomic<bool> stop{false};
    std::string error;
    ServeCardOnSocket(card, socket, stop, [] {}, &error);
    ::_exit(0);
  }
  // Until it listens (a client that connects is let go again at once).
  for (int i = 0; i < 500; ++i) {
    RawClient probe(socket);
    if (probe.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  VirtualClock clock;
  auto layer = CreateSocketCardLayer({socket}, clock);
  std::vector<std::string> paths;
  layer->EnumerateHidInterfaces(&paths);
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(layer->OpenHidInterface(SocketCardDevicePath(socket)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SocketCardTest, AnIdleClientIsLetGoForTheNextOne) {
  VirtualCardConfig config;
  config.startMode = CardStartMode::Flashloader;
  CardServerLimits limits;
  limits.idleTimeoutMs = 200;
  Serve(config, limits);
  RawClient holder(socket_);
  ASSERT_TRUE(holder.connected());
  ASSERT_FALSE(holder.Receive().empty());  // the identity: it has the card now
  // The client waits 1000 ms for its identity.
  auto device = layer_->OpenHidInterface(SocketCardDevicePath(socket_));
  ASSERT_TRUE(device);
  EXPECT_TRUE(holder.Receive().empty());  // ended
  ASSERT_TRUE(Command(*device, 0x15A0));
  EXPECT_EQ(Status(*device), 0);
}

// A client that sends commands and never reads their answers must not make
// the card queue answers without end: once the answers fill the connection,
// its next command ends it. The server serves the next client.
TEST_F(SocketCardTest, AClientThatNeverReadsIsLetGo) {
  VirtualCardConfig config;
  config.startMode = CardStartMode::BootRom;
  Serve(config);
  {
    RawClient flooder(socket_);
    ASSERT_TRUE(flooder.connected());
    ASSERT_FALSE(flooder.Receive().empty());  // the identity
    Report command = test::CommandReport(0x0505);  // ERROR_STATUS: two reports each
    int sent = 0;
    for (; sent < 20000; ++sent) {
      pollfd entry{flooder.fd(), POLLOUT, 0};
      if (::poll(&entry, 1, 2000) != 1 || (entry.revents & (POLLERR | POLLHUP))) break;
      if (!flooder.Send(command.data(), command.size())) break;
    }
    EXPECT_LT(sent, 20000) << "the server took every command";
  }
  auto device = layer_->OpenHidInterface(SocketCardDevicePath(socket_));
  ASSERT_TRUE(device);
  ASSERT_TRUE(Command(*device, 0x0505));
  EXPECT_EQ(Status(*device), int64_t{kCardRomNoError});
}

// Cards are served on a socket file of the serving user only. A socket file is
// taken over only when nobody listens on it; at the end the server removes its
// own socket file and nothing else.
class SocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::TempDir("socket_file");
    path_ = dir_ + "/card.sock";
  }
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  // A socket bound at the path; listening (a live server) or not (stale once closed).
  int Bind(bool listen) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = Address();
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 0), 0);
    }
    return fd;
  }
  // Serves a card and stops at once; the result and the error.
  int32_t ServeOnce(std::string* error) {
    VirtualCard card(VirtualCardConfig{}, SystemClock());
    std::atomic<bool> stop{true};
    return ServeCardOnSocket(card, path_, stop, nullptr, error);
  }
  static ino_t Inode(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::string dir_, path_;
};

TEST_F(SocketFileTest, ALiveServerWithAFullListenQueueKeepsItsSocket) {
  int server = Bind(true);
  const ino_t inode = Inode(path_);
  // Connections stay queued after their client has let go, until accepted.
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = Address();
    const bool queued = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int why = errno;
    ::close(fd);
    if (!queued) {
      ASSERT_EQ(why, EAGAIN);
      full = true;
    }
  }
  ASSERT_TRUE(full);
  std::string error;
  EXPECT_EQ(ServeOnce(&error), -1);
  EXPECT_NE(error.find("已有一块声卡在运行"), std::string::npos) << error;
  EXPECT_EQ(Inode(path_), inode);
  ::close(server);
}

TEST_F(SocketFileTest, OnlyAStaleSocketIsTakenOver) {
  ::close(Bind(false));  // nobody listens on it any more
  std::string error;
  EXPECT_EQ(ServeOnce(&error), 0) << error;
  EXPECT_FALSE(std::filesystem::exists(path_));

  int live = Bind(true);
  EXPECT_EQ(ServeOnce(&error), -1);
  EXPECT_NE(error.find("已有一块声卡在运行"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::exists(path_));
  ::close(live);
}

TEST_F(SocketFileTest, AFileThatIsNoSocketIsLeftAlone) {
  const std::string other = dir_ + "/other";
  test::WriteFileBytes(other, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file", [&] { test::WriteFileBytes(path_, std::vector<uint8_t>{'m', 'i', 'n', 'e'}); }},
      {"a link", [&] { std::filesystem::create_symlink(other, path_); }},
      {"a folder", [&] { std::filesystem::create_directory(path_); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    c.plant();
    const ino_t inode = Inode(path_);
    std::string error;
    EXPECT_EQ(ServeOnce(&error), -1) << c.what;
    EXPECT_EQ(Inode(path_), inode) << c.what;
  }
  EXPECT_EQ(test::ReadFileBytes(other), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  std::filesystem::remove(path_);
}

TEST_F(SocketFileTest, TheSocketIsTheServingUsersOnlyAndRemovedOnlyWhileOurs) {
  VirtualCard card(VirtualCardConfig{}, SystemClock());
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::string error;
  std::thread server([&] {
    ServeCardOnSocket(card, path_, stop, [&] { ready = true; }, &error);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  struct stat info {};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Somebody else's socket takes the path while the card is served.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  int other = Bind(true);
  const ino_t inode = Inode(path_);
  stop = true;
  server.join();
  EXPECT_EQ(Inode(path_), inode) << "the server removed a socket that is not its own";
  ::close(other);
}

TEST(SocketCardPaths, CommandLineFirstThenEnvironmentWithoutRepeats) {
  EXPECT_EQ(VirtualCardPaths({"/a", "/b"}, "/c::/a:/d:", ':'),
            (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  // Windows lists pipes with ';', since ':' can be part of a path.
  EXPECT_EQ(VirtualCardPaths({}, "\\\\.\\pipe\\a;;C:\\b;", ';'),
            (std::vector<std::string>{"\\\\.\\pipe\\a", "C:\\b"}));
  EXPECT_EQ(VirtualCardPaths({}, nullptr), std::vector<std::string>{});
  EXPECT_EQ(SocketCardDevicePath("/tmp/x.sock"), "virtual:/tmp/x.sock");
  // A socket that nobody serves is simply not there.
  auto layer = CreateSocketCardLayer({"/nonexistent/card.sock"});
  ASSERT_TRUE(layer);
  std::vector<std::string> paths;
  EXPECT_TRUE(layer->EnumerateHidInterfaces(&paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(layer->OpenHidInterface("virtual:/nonexistent/card.sock"));
  EXPECT_FALSE(layer->OpenHidInterface("virtual:other"));
}

}  // namespace
}  // namespace talvox
