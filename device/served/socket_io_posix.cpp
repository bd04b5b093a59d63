#include "device/served/socket_io_posix.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvox {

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

bool WaitFor(int fd, short events, int timeoutMs, short* revents) {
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

}  // namespace talvox
