// Message I/O on the Unix-domain SOCK_SEQPACKET sockets that served cards
// use, shared by the client layer and the card's server.
#pragma once

#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox {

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

int64_t NowMs();
bool FillAddress(const std::string& path, sockaddr_un* address);
// Waits up to `timeoutMs` for `events`; false on time-out. EINTR restarts
// the wait with what is left.
bool WaitFor(int fd, short events, int timeoutMs, short* revents = nullptr);
// Sends one message, waiting up to `timeoutMs` for room. False when the peer
// is gone or there was no room in time.
bool SendMessage(int fd, const void* data, size_t length, int timeoutMs);

enum class ReceiveResult { Message, Closed, TimedOut };

// Receives one message into *message (truncated to `room`), reporting its
// real length in *length; *immediate tells whether it was already waiting.
ReceiveResult ReceiveMessage(int fd, int timeoutMs, size_t room, std::vector<uint8_t>* message,
                             size_t* length, bool* immediate);

}  // namespace talvox
