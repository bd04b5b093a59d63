// One HID report at a time over an overlapped file handle: the card's HID
// interface, or the named pipe of a virtual card, which is driven by exactly
// the same code.
//
// Each transfer has one shape: issue the overlapped WriteFile or ReadFile; done
// at once is done; otherwise wait on the channel's event for at most the
// time-out, then take the byte count. A wake-up while the system still
// reports the transfer in flight (a signal that is not its own) does not end
// the wait. A call that fails outright is treated like a pending one and ends
// when the wait runs out (the operating system's error code does not change
// the result). After a time-out the transfer stays pending until CancelIo(),
// the next transfer or the channel's end cancels it and waits for the
// cancellation to finish, so that a late completion never writes into a
// buffer that has moved on. A completion that came after the wait gave up
// leaves the event signalled; each transfer resets it before it starts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "device/hid_device.h"

namespace talvox::win32 {

class OverlappedChannel : public HidReportChannel {
 public:
  // Takes ownership of `handle` (opened with FILE_FLAG_OVERLAPPED).
  explicit OverlappedChannel(HANDLE handle);
  ~OverlappedChannel() override;
  OverlappedChannel(const OverlappedChannel&) = delete;
  OverlappedChannel& operator=(const OverlappedChannel&) = delete;

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override;
  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override;
  void CancelIo() override;

  HANDLE handle() const { return handle_; }
  // The event the transfers wait on. Tests set it to play a signal that is
  // not the waiting transfer's own completion.
  HANDLE event() const { return event_; }

 private:
  TransferOutcome Transfer(bool write, size_t length, int timeoutMs);
  void Settle();  // cancels a transfer left pending and waits until it has ended

  HANDLE handle_;
  HANDLE event_;           // unnamed, auto-reset, created non-signalled
  OVERLAPPED overlapped_;  // offsets stay zero
  bool pending_ = false;   // a transfer was left in flight by a time-out
  // The transfer's own buffer: the system owns it while a transfer is in
  // flight, so the caller's buffer is copied in and out.
  std::vector<uint8_t> buffer_;
};

}  // namespace talvox::win32
