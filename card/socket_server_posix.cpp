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

// The errno of a connect to the socket at `address`; 0 when it connected.
int ConnectError(const sockaddr_un& address) {
  Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return errno;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  return errno;
}

// The socket file this server bound, so that it removes that file and never
// one that somebody else has put at the path since.
struct BoundFile {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;

  void Remember(const std::string& path) {
    struct stat info {};
    known = ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    device = info.st_dev;
    inode = info.st_ino;
  }
  void RemoveIfStillOurs(const std::string& path) const {
    struct stat info;
    if (known && ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == device && info.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }
};

}  // namespace

int32_t ServeCardOnSocket(VirtualCard& card, const std::string& socketPath,
                          const std::atomic<bool>& stop, const std::function<void()>& onReady,
                          std::string* error, const CardServerLimits& limits) {
  auto fail = [&](const std::string& why) {
    if (error) *error = socketPath + ": " + why;
    return -1;
  };
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) return fail("socket path empty or too long");
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return fail(std::string("socket: ") + std::strerror(errno));
  // Only the serving user may connect. Linux gives the socket file the mode of
  // the socket (less the umask) when it binds, so set before bind the file is
  // never open to others, not even for a moment.
  if (::fchmod(listener.get(), S_IRUSR | S_IWUSR) != 0) {
    return fail(std::string("fchmod: ") + std::strerror(errno));
  }
  // A socket file left by an earlier server would make bind fail, so it is
  // removed, but only when a connect is refused: nobody listens there any
  // more. A full listen queue (EAGAIN) is a live server with clients waiting,
  // and any other answer is not ours to judge. A file that is not a socket is
  // never removed (bind then fails).
  struct stat info;
  if (::lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    const int refused = ConnectError(address);
    if (refused == 0 || refused == EAGAIN) {
      return fail("another card is already served on this socket");
    }
    if (refused != ECONNREFUSED) {
      return fail(std::string("a socket in the way that cannot be checked: ") +
                  std::strerror(refused));
    }
    ::unlink(socketPath.c_str());
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::string("bind: ") + std::strerror(errno));
  }
  BoundFile bound;
  bound.Remember(socketPath);
  if (::listen(listener.get(), kListenBacklog) != 0) {
    const int why = errno;
    bound.RemoveIfStillOurs(socketPath);
    return fail(std::string("listen: ") + std::strerror(why));
  }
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
  listener.Reset();
  bound.RemoveIfStillOurs(socketPath);
  return 0;
}

}  // namespace talvox
