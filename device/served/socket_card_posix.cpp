// Socket cards on POSIX hosts: the client layer that reaches a card served on
// a Unix-domain SOCK_SEQPACKET socket (card/socket_server_posix.cpp plays it).
// SOCK_SEQPACKET keeps message boundaries, so one message is one report.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/probe.h"
#include "device/served/card_wire.h"
#include "device/served/socket_card.h"
#include "device/served/socket_io_posix.h"

namespace talvox {
namespace {

constexpr size_t kMaxMessage = kCardWireMaxMessage;

// Connects and reads the identity. An absent card closes at once; a card
// busy with another connection does not answer within the time-out.
Fd ConnectCard(const std::string& socketPath, CardIdentity* identity) {
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fd();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A Unix-domain connect either completes or fails at once (EAGAIN: the
    // listen queue is full).
    return Fd();
  }
  std::vector<uint8_t> message;
  size_t length = 0;
  if (ReceiveMessage(fd.get(), kSocketCardIdentityTimeoutMs, kMaxMessage, &message, &length,
                     nullptr) != ReceiveResult::Message ||
      !ParseCardIdentity(message, identity)) {
    return Fd();
  }
  return fd;
}

class SocketHidDevice : public ServedCardDevice {
 public:
  SocketHidDevice(Fd fd, CardIdentity identity, Clock& clock)
      : ServedCardDevice(std::move(identity)), fd_(std::move(fd)), clock_(clock) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    if (closed_ || length != identity().outputReportLength) return Fail(timeoutMs, clock_.NowUs());
    uint64_t start = clock_.NowUs();
    if (!SendMessage(fd_.get(), report, length, timeoutMs)) {
      closed_ = true;
      return Fail(timeoutMs, start);
    }
    outcome.completed = true;
    outcome.transferred = length;
    return outcome;
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    uint64_t start = clock_.NowUs();
    if (closed_ || length < identity().inputReportLength) return Fail(timeoutMs, start);
    std::vector<uint8_t> message;
    size_t real = 0;
    bool immediate = false;
    switch (ReceiveMessage(fd_.get(), timeoutMs, length, &message, &real, &immediate)) {
      case ReceiveResult::TimedOut:
        return outcome;  // the wait itself took the time-out
      case ReceiveResult::Closed:
        // The card left the bus: this transfer and every later one never complete.
        closed_ = true;
        return Fail(timeoutMs, start);
      case ReceiveResult::Message:
        break;
    }
    // The card sends each report at its own length (the boot ROM's security
    // report is 5 bytes); the reader gets the whole input report length, as
    // from hid.dll, or from hidraw behind our Linux channel.
    outcome.completed = true;
    outcome.immediate = immediate;
    const size_t got = std::min(real, length);
    std::memcpy(report, message.data(), got);
    outcome.transferred = PadInputReport(report, got, length, identity().inputReportLength);
    return outcome;
  }

  // One report in flight and messages are whole: nothing is ever half-sent.
  void CancelIo() override {}


 private:
  // A transfer that will never complete ends when its time-out has run.
  TransferOutcome Fail(int timeoutMs, uint64_t startUs) {
    uint64_t timeoutUs = timeoutMs > 0 ? uint64_t(timeoutMs) * 1000 : 0;
    uint64_t spent = clock_.NowUs() - startUs;
    if (spent < timeoutUs) clock_.SleepUs(timeoutUs - spent);
    return TransferOutcome{};
  }

  Fd fd_;
  Clock& clock_;
  bool closed_ = false;
};

class SocketCardLayer : public DeviceLayer {
 public:
  SocketCardLayer(std::vector<std::string> socketPaths, Clock& clock)
      : socketPaths_(std::move(socketPaths)), clock_(clock) {}

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    for (const auto& socketPath : socketPaths_) {
      CardIdentity identity;
      if (ConnectCard(socketPath, &identity).valid() && identity.hid) {
        paths->push_back(SocketCardDevicePath(socketPath));
      }
    }
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    const std::string* socketPath = SocketFor(path);
    if (!socketPath) return nullptr;
    CardIdentity identity;
    Fd fd = ConnectCard(*socketPath, &identity);
    if (!fd.valid() || !identity.hid) return nullptr;
    return std::make_unique<SocketHidDevice>(std::move(fd), std::move(identity), clock_);
  }

  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    devices->clear();
    for (const auto& socketPath : socketPaths_) {
      CardIdentity identity;
      if (!ConnectCard(socketPath, &identity).valid() || identity.hid) continue;
      UsbDeviceEntry entry;
      entry.path = SocketCardDevicePath(socketPath);
      entry.vendorId = identity.vendorId;
      entry.productId = identity.productId;
      entry.bcdDevice = identity.release;
      entry.iProduct = identity.productStringIndex;
      devices->push_back(entry);
    }
    return true;
  }

  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    const std::string* socketPath = SocketFor(path);
    if (!socketPath) return false;
    CardIdentity identity;
    Fd fd = ConnectCard(*socketPath, &identity);
    if (!fd.valid() || identity.hid) return false;
    std::string request = DescriptorRequestMessage(index, language, length);
    if (!SendMessage(fd.get(), request.data(), request.size(), kSocketCardIdentityTimeoutMs)) {
      return false;
    }
    // Wait for the answer, or for the card to hang up because it left the
    // bus, so that the request has been carried out when this returns.
    std::vector<uint8_t> answer;
    size_t answerLength = 0;
    ReceiveMessage(fd.get(), kSocketCardIdentityTimeoutMs, kMaxMessage, &answer, &answerLength,
                   nullptr);
    return true;
  }

 private:
  const std::string* SocketFor(const std::string& path) const {
    for (const auto& socketPath : socketPaths_) {
      if (SocketCardDevicePath(socketPath) == path) return &socketPath;
    }
    return nullptr;
  }

  std::vector<std::string> socketPaths_;
  Clock& clock_;
};

}  // namespace

bool SocketCardsSupported() { return true; }

std::unique_ptr<DeviceLayer> CreateSocketCardLayer(const std::vector<std::string>& socketPaths,
                                                   Clock& clock) {
  return std::make_unique<SocketCardLayer>(socketPaths, clock);
}

}  // namespace talvox
