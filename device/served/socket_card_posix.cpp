// Socket cards on POSIX hosts: the transport that reaches a card served on a
// Unix-domain SOCK_SEQPACKET socket (card/socket_server_posix.cpp plays it).
// SOCK_SEQPACKET keeps message boundaries, so one message is one report.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "device/served/served_card_layer.h"
#include "device/served/socket_card.h"
#include "device/served/socket_io_posix.h"

namespace talvox {
namespace {

// One connection. Once the card has closed it, every transfer fails at once;
// the layer makes a failed report transfer last its time-out.
class SocketChannel : public HidReportChannel {
 public:
  explicit SocketChannel(Fd fd) : fd_(std::move(fd)) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    if (closed_) return outcome;
    if (!SendMessage(fd_.get(), report, length, timeoutMs)) {
      closed_ = true;
      return outcome;
    }
    outcome.completed = true;
    outcome.transferred = length;
    return outcome;
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    if (closed_) return outcome;
    size_t real = 0;
    switch (ReceiveMessage(fd_.get(), timeoutMs, length, &message_, &real, &outcome.immediate)) {
      case ReceiveResult::TimedOut:
        outcome.immediate = false;
        return outcome;
      case ReceiveResult::Closed:
        closed_ = true;
        outcome.immediate = false;
        return outcome;
      case ReceiveResult::Message:
        break;
    }
    outcome.completed = true;
    outcome.transferred = std::min(real, length);
    std::memcpy(report, message_.data(), outcome.transferred);
    return outcome;
  }

  // One report in flight and messages are whole: nothing is ever half-sent.
  void CancelIo() override {}

 private:
  Fd fd_;
  bool closed_ = false;
  std::vector<uint8_t> message_;
};

class SocketCardTransport : public ServedCardTransport {
 public:
  std::unique_ptr<HidReportChannel> Connect(const std::string& socketPath) override {
    sockaddr_un address;
    if (!FillAddress(socketPath, &address)) return nullptr;
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return nullptr;
    // A Unix-domain connect either completes or fails at once (EAGAIN: the
    // listen queue is full).
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return nullptr;
    }
    // The firmware goes only to a card served by this user (or root): a
    // socket another user put at the path is no card of ours, and is never
    // sent a package.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer || (peer.uid != ::geteuid() && peer.uid != 0)) {
      return nullptr;
    }
    return std::make_unique<SocketChannel>(std::move(fd));
  }
};

}  // namespace

bool SocketCardsSupported() { return true; }

std::unique_ptr<DeviceLayer> CreateSocketCardLayer(const std::vector<std::string>& socketPaths,
                                                   Clock& clock) {
  return CreateServedCardLayer(socketPaths, std::make_unique<SocketCardTransport>(), clock);
}

}  // namespace talvox
