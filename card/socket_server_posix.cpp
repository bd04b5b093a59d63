// The server that plays a VirtualCard on a Unix-domain SOCK_SEQPACKET socket
// (POSIX hosts); device/served/socket_card_posix.cpp is its client.
//
// Its clients are other local programs, not all of them ours or well-behaved,
// so: the socket file is the serving user's alone (mode 0600); a socket file
// is taken over only when nobody listens on it any more, and removed at the
// end only while it is still the one this server bound; a client that holds
// the card without using it, or that sends without reading the answers, is
// let go; a malformed control request is stalled like any unknown one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/card_servers.h"
#include "card/unix_listener_posix.h"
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
// Clients that wait while another one has the card.
constexpr int kListenBacklog = 8;

}  // namespace

int32_t ServeCardOnSocket(VirtualCard& card, const std::string& socketPath,
                          const std::atomic<bool>& stop, const std::function<void()>& onReady,
                          std::string* error, const CardServerLimits& limits) {
  auto fail = [&](const std::string& why) {
    if (error) *error = socketPath + ": " + why;
    return -1;
  };
  UnixListener listener;
  std::string why;
  if (!listener.Listen(socketPath, SOCK_SEQPACKET, kListenBacklog, &why)) return fail(why);
  if (onReady) onReady();

  Fd connection;
  uint64_t generation = 0;
  int64_t lastActivityMs = 0;  // the connection's last message in or out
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
    if (connection.valid() && NowMs() - lastActivityMs >= limits.idleTimeoutMs) {
      // Holding the card without using it keeps every other client waiting.
      connection.Reset();
    }
    pollfd entry{};
    if (connection.valid()) {
      entry.fd = connection.get();
      entry.events = POLLIN;
      if (card.HasInputFor(generation)) entry.events |= POLLOUT;
    } else {
      entry.fd = listener.fd();
      entry.events = POLLIN;
    }
    int ready = ::poll(&entry, 1, kServerTickMs);
    if (ready <= 0) continue;  // tick, or a signal: look at stop and the bus again

    if (!connection.valid()) {
      Fd accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted.valid()) continue;
      CardMode mode = card.mode();
      if (mode == CardMode::Absent) continue;  // off the bus: accept and hang up
      generation = card.busGeneration();
      if (mode != CardMode::Running) card.OnHandleOpened();
      std::string identity = CardIdentityMessage(card, mode);
      if (SendMessage(accepted.get(), identity.data(), identity.size(), kReportTimeoutMs)) {
        connection = std::move(accepted);
        lastActivityMs = NowMs();
      }
      continue;
    }

    if (entry.revents & POLLIN) {
      if (card.HasInputFor(generation) && !(entry.revents & POLLOUT)) {
        // Answers wait only in the connection's buffer. A client that sends
        // more while they fill it does not read them, and taking its commands
        // would make the card queue answers without end.
        connection.Reset();
        continue;
      }
      size_t length = 0;
      ReceiveResult result =
          ReceiveMessage(connection.get(), 0, kMaxMessage, &message, &length, nullptr);
      if (result == ReceiveResult::Closed) {
        connection.Reset();
        continue;
      }
      if (result == ReceiveResult::Message) {
        lastActivityMs = NowMs();
        if (card.mode() == CardMode::Running) {
          // A request that sends the card off the bus gets no answer. An
          // answer that finds no room is not read: that client goes.
          if (auto answer = AnswerControlRequest(card, message)) {
            if (!SendMessage(connection.get(), answer->data(), answer->size(), 0)) {
              connection.Reset();
              continue;
            }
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
      } else {
        lastActivityMs = NowMs();
      }
    }
  }
  connection.Reset();
  return 0;
}

}  // namespace talvox
