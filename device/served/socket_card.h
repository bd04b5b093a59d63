// Virtual cards in other processes, reached over Unix-domain SOCK_SEQPACKET
// sockets (Linux): `talvox card serve` plays one card on a socket, and the
// served-card layer (served_card_layer.h) over the socket transport lets the
// probe, the hub walk and the engine talk to such cards as if they were on
// the bus. The wire protocol is in
// docs/virtual-card.md:
//   - the card listens; the tool connects when it looks at or opens the card;
//   - the card's first message is its identity, one UTF-8 JSON object;
//   - then every message is one HID report, report id first (a running card
//     takes JSON control requests instead);
//   - the card closes the connection when it leaves the bus, and while it is
//     off the bus it accepts connections and closes them at once.
// On hosts without these sockets the functions report "not supported".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"

namespace talvox {

// Paths of served cards to look at, besides those of --card: sockets
// separated by ':' on POSIX hosts, pipes separated by ';' on Windows (where
// ':' belongs to paths).
constexpr const char* kVirtualCardsEnvironment = "TALVOX_VIRTUAL_CARDS";
#if defined(_WIN32)
constexpr char kVirtualCardsSeparator = ';';
#else
constexpr char kVirtualCardsSeparator = ':';
#endif

// True when this build can reach socket cards.
bool SocketCardsSupported();

// The card paths to use: `given` (from --card, in order), then the entries
// of `environmentValue` (the value of TALVOX_VIRTUAL_CARDS, may be null);
// empty entries and repeats are dropped.
std::vector<std::string> VirtualCardPaths(const std::vector<std::string>& given,
                                          const char* environmentValue,
                                          char separator = kVirtualCardsSeparator);

// The device path of the card on `socketPath`: "virtual:" and the path.
std::string SocketCardDevicePath(const std::string& socketPath);

// A layer over the cards on these sockets. `clock` measures the time-outs of
// transfers on a connection the card has closed (they never complete). Null
// when sockets are not supported.
std::unique_ptr<DeviceLayer> CreateSocketCardLayer(const std::vector<std::string>& socketPaths,
                                                   Clock& clock = SystemClock());

// The layer of served cards for the front ends: the --card paths plus
// TALVOX_VIRTUAL_CARDS from the environment; socket cards on POSIX hosts, pipe
// cards on Windows. Null when there is no path at all or no support.
std::unique_ptr<DeviceLayer> CreateServedCardLayerFromEnvironment(
    const std::vector<std::string>& givenPaths, Clock& clock = SystemClock());

}  // namespace talvox
