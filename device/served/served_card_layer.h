// The device layer over virtual cards served by other processes, whatever
// carries their messages. The protocol (docs/virtual-card.md) is the same on
// every transport: a connection opens with the card's identity; then each
// message is one HID report (a JSON control request and its answer for a
// running card); the card ends the connection when it leaves the bus and,
// while off the bus, ends every new one at once. This layer does the
// enumeration, the opening, the control requests and the port lookup once;
// a transport (Unix-domain sockets, Windows named pipes) only connects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"

namespace talvox {

// How long the client waits for a card's identity or a control answer.
constexpr int kServedCardAnswerTimeoutMs = 1000;

// Reaches the card served at an address. The channel it opens carries one
// message per transfer, message boundaries kept: a read gets one message
// (cut to the room given), a write sends one. A transfer that cannot complete
// because the card ended the connection may return at once, not completed;
// one that waits for a message that does not come ends after its time-out.
class ServedCardTransport {
 public:
  virtual ~ServedCardTransport() = default;
  // A new connection to the card at `address`, its identity not yet read.
  // Null when nobody serves there or the card cannot be reached (a card busy
  // with another connection is waited for at most kServedCardAnswerTimeoutMs).
  virtual std::unique_ptr<HidReportChannel> Connect(const std::string& address) = 0;
};

// A layer over the cards at these addresses, in this order. The device path of
// the card at ADDRESS is "virtual:ADDRESS". `clock` measures the time-outs of
// transfers on a connection the card has ended: they never complete, and as
// on a real interface they fail only when their time-out has run.
std::unique_ptr<DeviceLayer> CreateServedCardLayer(std::vector<std::string> addresses,
                                                   std::unique_ptr<ServedCardTransport> transport,
                                                   Clock& clock);

}  // namespace talvox
