// Socket cards on POSIX hosts: the server that plays a VirtualCard on a
// Unix-domain SOCK_SEQPACKET socket, and the client layer that reaches it.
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
#include "device/virtual/card_wire.h"
#include "device/virtual/socket_card.h"
#include "device/virtual/virtual_layer.h"

namespace talvox {
namespace {

constexpr size_t kMaxMessage = kCardWireMaxMessage;
// The server wakes at least this often to notice a stop request and a card
// that comes back on the bus.
constexpr int kServerTickMs = 50;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Waits up to `timeoutMs` for `events`; false on time-out. EINTR restarts
// the wait with what is left.
bool WaitFor(int fd, short events, int timeoutMs, short* revents = nullptr) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    pollfd entry{fd, events, 0};
    int left = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    int ready = ::poll(&entry, 1, left);
    if (ready > 0) {
      if (revents) *revents = entry.revents;
      return true;
    }
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sends one message, waiting up to `timeoutMs` for room. False when the peer
// is gone or there was no room in time.
bool SendMessage(int fd, const void* data, size_t length, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(length)) return true;
    if (sent >= 0) return false;  // a datagram-like socket never sends part of one
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int left = static_cast<int>(deadline - NowMs());
    if (left <= 0 || !WaitFor(fd, POLLOUT, left)) return false;
  }
}

enum class ReceiveResult { Message, Closed, TimedOut };

// Receives one message into *message (truncated to `room`), reporting its
// real length in *length.
ReceiveResult ReceiveMessage(int fd, int timeoutMs, size_t room, std::vector<uint8_t>* message,
                             size_t* length, bool* immediate) {
  if (immediate) *immediate = false;
  short revents = 0;
  if (WaitFor(fd, POLLIN, 0, &revents)) {
    if (immediate) *immediate = true;
  } else if (!WaitFor(fd, POLLIN, timeoutMs, &revents)) {
    return ReceiveResult::TimedOut;
  }
  message->assign(std::max<size_t>(room, 1), 0);
  for (;;) {
    ssize_t got = ::recv(fd, message->data(), message->size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got > 0) {
      *length = static_cast<size_t>(got);
      message->resize(std::min(message->size(), *length));
      return ReceiveResult::Message;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReceiveResult::TimedOut;
    return ReceiveResult::Closed;
  }
}

// ---- Client ----------------------------------------------------------------------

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

// ---- Server ------------------------------------------------------------------------

}  // namespace

bool SocketCardsSupported() { return true; }

std::unique_ptr<DeviceLayer> CreateSocketCardLayer(const std::vector<std::string>& socketPaths,
                                                   Clock& clock) {
  return std::make_unique<SocketCardLayer>(socketPaths, clock);
}

int32_t ServeCardOnSocket(VirtualCard& card, const std::string& socketPath,
                          const std::atomic<bool>& stop, const std::function<void()>& onReady,
                          std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = socketPath + ": " + why;
    return -1;
  };
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) return fail("socket path empty or too long");
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return fail(std::string("socket: ") + std::strerror(errno));
  // A socket file left by an earlier server would make bind fail, so it is
  // removed, unless a server still answers on it; anything else at that path
  // is not ours to remove.
  struct stat info;
  if (::lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.valid() &&
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fail("another card is already served on this socket");
    }
    ::unlink(socketPath.c_str());
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(listener.get(), 8) != 0) {
    ::unlink(socketPath.c_str());
    return fail(std::string("listen: ") + std::strerror(errno));
  }
  if (onReady) onReady();

  Fd connection;
  uint64_t generation = 0;
  std::vector<uint8_t> message;
  std::vector<uint8_t> report;
  while (!stop.load()) {
    if (connection.valid() && card.busGeneration() != generation) {
      // The card left the bus: what it sent before leaving goes out, then the
      // connection ends, as the device disappears from the host.
      while (card.NextInputReport(generation, &report)) {
        if (!SendMessage(connection.get(), report.data(), report.size(), kReportTimeoutMs)) break;
      }
      connection.Reset();
    }
    pollfd entry{};
    if (connection.valid()) {
      entry.fd = connection.get();
      entry.events = POLLIN;
      if (card.HasInputFor(generation)) entry.events |= POLLOUT;
    } else {
      entry.fd = listener.get();
      entry.events = POLLIN;
    }
    int ready = ::poll(&entry, 1, kServerTickMs);
    if (ready <= 0) continue;  // tick, or a signal: look at stop and the bus again

    if (!connection.valid()) {
      Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted.valid()) continue;
      CardMode mode = card.mode();
      if (mode == CardMode::Absent) continue;  // off the bus: accept and hang up
      generation = card.busGeneration();
      if (mode != CardMode::Running) card.OnHandleOpened();
      std::string identity = CardIdentityMessage(card, mode);
      if (SendMessage(accepted.get(), identity.data(), identity.size(), kReportTimeoutMs)) {
        connection = std::move(accepted);
      }
      continue;
    }

    if (entry.revents & POLLIN) {
      size_t length = 0;
      ReceiveResult result =
          ReceiveMessage(connection.get(), 0, kMaxMessage, &message, &length, nullptr);
      if (result == ReceiveResult::Closed) {
        connection.Reset();
        continue;
      }
      if (result == ReceiveResult::Message) {
        if (card.mode() == CardMode::Running) {
          // A request that sends the card off the bus gets no answer.
          if (auto answer = AnswerControlRequest(card, message)) {
            SendMessage(connection.get(), answer->data(), answer->size(),
                        kSocketCardIdentityTimeoutMs);
          }
        } else {
          card.ReceiveOutputReport(generation, message.data(), std::min(length, message.size()));
        }
      }
    } else if (entry.revents & (POLLHUP | POLLERR)) {
      connection.Reset();
      continue;
    }
    if ((entry.revents & POLLOUT) && card.NextInputReport(generation, &report)) {
      if (!SendMessage(connection.get(), report.data(), report.size(), kReportTimeoutMs)) {
        connection.Reset();
      }
    }
  }
  connection.Reset();
  listener.Reset();
  ::unlink(socketPath.c_str());
  return 0;
}

}  // namespace talvox
