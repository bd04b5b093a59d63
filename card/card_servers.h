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

// What a server lets one client do.
struct CardServerLimits {
  // A connection that carries no message either way for this long is ended:
  // a client that holds the card without using it keeps every other client
  // out. A job works the card it has open without pauses longer than a few
  // report time-outs (1 s each), so 30 s only ends a client that has stopped
  // using the card.
  int idleTimeoutMs = 30000;
};

// Plays `card` on a socket at `socketPath` until `stop` becomes true, one
// connection at a time; further connections wait in the listen queue. The
// socket file gets mode 0600. A socket file already at the path is replaced
// only when a connect to it is refused (nobody listens); anything else there
// makes this fail. Calls `onReady` once it listens. Returns 0, or -1 with
// *error when the socket cannot be set up or sockets are not supported. On
// return the socket file is removed, unless somebody else's is there by then.
// A client that sends while its unread answers fill the connection is let go.
int32_t ServeCardOnSocket(VirtualCard& card, const std::string& socketPath,
                          const std::atomic<bool>& stop, const std::function<void()>& onReady,
                          std::string* error, const CardServerLimits& limits = {});

// Plays `card` on the pipe `pipePath` until `stop` becomes true, one
// connection at a time. Fails when another server already has the name. Only
// the serving user and SYSTEM may open the pipe. Calls `onReady` once it
// listens. Returns 0, or -1 with *error.
int32_t ServeCardOnPipe(VirtualCard& card, const std::string& pipePath,
                        const std::atomic<bool>& stop, const std::function<void()>& onReady,
                        std::string* error, const CardServerLimits& limits = {});

}  // namespace talvox
