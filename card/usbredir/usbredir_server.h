// The virtual card as a real USB device: a usbredir server (Debian's
// libusbredirparser, the protocol of QEMU's `usb-redir` device and of SPICE)
// on a Unix-domain stream socket. A QEMU guest whose `usb-redir` device
// connects to it sees the card on its USB controller, so the guest's kernel
// (usbcore, usbhid, hidraw, usbfs) enumerates and drives it.
//
// The card is presented as it is on the bus at each moment: its boot ROM or
// flashloader as a HID device, its running firmware as a vendor-specific
// device (usb_card_device.h). When it leaves the bus (a jump, a restart, the
// 0xD9 request, an unplug), the reports it sent before go out, then the device
// disconnects; it connects again with its new identity when the card is back.
// With the emulated flashloader, the emulated USB controller answers the
// host's control requests itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "card/virtual_card.h"

namespace talvox {

// Serves `card` to one usbredir client at a time on a stream socket at
// `socketPath` (mode 0600; a stale socket file nobody listens on is
// replaced) until `stop`. Calls `onReady` once it listens; `log` (may be
// empty) gets the protocol's warnings and the bus changes. 0, or -1 with
// *error.
int32_t ServeCardOnUsbredir(VirtualCard& card, const std::string& socketPath,
                            const std::atomic<bool>& stop, const std::function<void()>& onReady,
                            const std::function<void(const std::string&)>& log,
                            std::string* error);

// Serves `card` to the one client on `connection` (a connected, non-blocking
// stream socket, closed at the end) until the client is gone or `stop`.
// Every packet a client may send is answered; a stop request is seen within
// one bounded read, and a client that does not read its answers is not read
// from until it does. The session the server runs for each client, and what
// the fuzz target drives.
void ServeUsbredirClient(VirtualCard& card, int connection, const std::atomic<bool>& stop,
                         const std::function<void(const std::string&)>& log);

}  // namespace talvox
