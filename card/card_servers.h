// The virtual card served to other processes: the messages a card sends its
// client besides reports (device/served/card_wire.h holds their format), and
// the servers that play a card on a Unix-domain socket (POSIX) or a named
// pipe (Windows). The tool reaches served cards through device/served/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/virtual_card.h"

namespace talvox {

// The identity message of `card` in `mode` (not Absent).
std::string CardIdentityMessage(VirtualCard& card, CardMode mode);
// The card's answer to a control request, or nothing when the request sent
// the card off the bus (the server then ends the connection without an answer).
std::optional<std::string> AnswerControlRequest(VirtualCard& card,
                                                const std::vector<uint8_t>& message);

// Plays `card` on a socket at `socketPath` (a stale socket file there is
// replaced) until `stop` becomes true, one connection at a time; further
// connections wait in the listen queue. Calls `onReady` once it listens.
// Returns 0, or -1 with *error when the socket cannot be set up or sockets
// are not supported. The socket file is removed on return.
int32_t ServeCardOnSocket(VirtualCard& card, const std::string& socketPath,
                          const std::atomic<bool>& stop, const std::function<void()>& onReady,
                          std::string* error);

// Plays `card` on the pipe `pipePath` until `stop` becomes true, one
// connection at a time. Fails when another server already has the name.
// Calls `onReady` once it listens. Returns 0, or -1 with *error.
int32_t ServeCardOnPipe(VirtualCard& card, const std::string& pipePath,
                        const std::atomic<bool>& stop, const std::function<void()>& onReady,
                        std::string* error);

}  // namespace talvox
