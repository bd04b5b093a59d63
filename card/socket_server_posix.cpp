// The server that plays a VirtualCard on a Unix-domain SOCK_SEQPACKET socket
// (POSIX hosts); device/served/socket_card_posix.cpp is its client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/card_servers.h"
#include "device/probe.h"
#include "device/served/card_wire.h"
#include "device/served/served_card_layer.h"
#include "device/served/socket_io_posix.h"

namespace talvox {
namespace {

constexpr size_t kMaxMessage = kCardWireMaxMessage;
// The server wakes at least this often to notice a stop request and a card
// that comes back on the bus.
constexpr int kServerTickMs = 50;

}  // namespace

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
                        kServedCardAnswerTimeoutMs);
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
