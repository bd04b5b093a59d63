// Message I/O on the Unix-domain SOCK_SEQPACKET sockets that served cards
// use, shared by the client layer and the card's server.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd_posix.h"

namespace talvox {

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
