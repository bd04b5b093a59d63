// libFuzzer target for the card's usbredir server: whatever a client sends
// (QEMU's usb-redir device, or anything that connects to the socket), the
// server's real session, ServeUsbredirClient, reads it from a socket pair,
// answers it and ends when the client is gone; nothing may crash, leak or
// hang it.
//
//   fuzz_usbredir_server build-fuzz/seeds/usbredir_server
// (the seeds are written by make_usbredir_corpus, which scripts/test.sh runs)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "card/usbredir/usbredir_server.h"
#include "card/virtual_card.h"
#include "device/clock.h"

namespace {

// The client: sends the input, reading (and dropping) what comes back so
// that the server is never held up by it, then closes its side for sending
// and reads on until the server has closed the connection.
void Client(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&entry, 1, 1000) <= 0) return;
    if (entry.revents & POLLIN) {
      uint8_t drop[65536];
      const ssize_t got = ::read(fd, drop, sizeof drop);
      if (got <= 0) return;  // the server is done
    }
    if (!shut && (entry.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox;
  // One card for every input: it starts as the flashloader, so that the
  // HID path (reports, SET_REPORT) is there to be reached at once.
  static VirtualCard* card = [] {
    VirtualCardConfig config;
    config.startMode = CardStartMode::Flashloader;
    config.reenumerateMs = 1;
    return new VirtualCard(config, SystemClock());
  }();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::thread client(Client, fds[0], data, size);
  const std::atomic<bool> stop{false};
  ServeUsbredirClient(*card, fds[1], stop, {});
  client.join();
  ::close(fds[0]);
  return 0;
}
