#include "device/win32/overlapped_channel.h"

#include <cstring>

namespace talvox::win32 {

OverlappedChannel::OverlappedChannel(HANDLE handle)
    : handle_(handle), event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  std::memset(&overlapped_, 0, sizeof overlapped_);
}

OverlappedChannel::~OverlappedChannel() {
  Settle();
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  if (event_) CloseHandle(event_);
}

void OverlappedChannel::Settle() {
  if (!pending_) return;
  ::CancelIo(handle_);
  // The cancelled transfer completes (with ERROR_OPERATION_ABORTED, or with
  // its data if it won the race); waiting here is bounded because it was
  // really in flight.
  DWORD done = 0;
  GetOverlappedResult(handle_, &overlapped_, &done, TRUE);
  pending_ = false;
}

void OverlappedChannel::CancelIo() { Settle(); }

TransferOutcome OverlappedChannel::Transfer(bool write, size_t length, int timeoutMs) {
  TransferOutcome outcome;
  Settle();
  if (!event_ || length > MAXDWORD) return outcome;
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  std::memset(&overlapped_, 0, sizeof overlapped_);
  overlapped_.hEvent = event_;
  // A transfer that completed after its wait gave up was settled without a
  // wait on the event, which it left signalled: this transfer's wait must see
  // only its own completion.
  ResetEvent(event_);
  DWORD returned = 0;
  BOOL ok = write ? WriteFile(handle_, buffer_.data(), static_cast<DWORD>(length), &returned,
                              &overlapped_)
                  : ReadFile(handle_, buffer_.data(), static_cast<DWORD>(length), &returned,
                             &overlapped_);
  if (ok) {
    outcome.completed = true;
    outcome.immediate = true;
    outcome.transferred = returned;
    // Completed at once: the event was signalled too; take it back so the
    // next wait sees only its own transfer.
    WaitForSingleObject(event_, 0);
    return outcome;
  }
  // Only to know whether something is in flight that must be cancelled
  // later; a failure at once waits out the time-out like any other.
  const bool inFlight = GetLastError() == ERROR_IO_PENDING;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(event_, left) != WAIT_OBJECT_0) {
      pending_ = inFlight;
      return outcome;
    }
    if (!inFlight) continue;  // nothing of ours can signal it: wait out the time-out
    DWORD done = 0;
    if (!GetOverlappedResult(handle_, &overlapped_, &done, FALSE) &&
        GetLastError() == ERROR_IO_INCOMPLETE) {
      // Signalled, but not by this transfer, which is still in flight: it
      // goes on waiting. Taking it as done would hand the buffer back while
      // the system still writes into it. When the time runs out it stays
      // pending until it is cancelled and has ended (Settle).
      continue;
    }
    outcome.completed = true;
    outcome.transferred = done + returned;
    return outcome;
  }
}

TransferOutcome OverlappedChannel::WriteReport(const uint8_t* report, size_t length,
                                               int timeoutMs) {
  Settle();
  buffer_.assign(report, report + length);
  return Transfer(true, length, timeoutMs);
}

TransferOutcome OverlappedChannel::ReadReport(uint8_t* report, size_t length, int timeoutMs) {
  Settle();
  buffer_.assign(length, 0);
  TransferOutcome outcome = Transfer(false, length, timeoutMs);
  if (outcome.completed) {
    size_t n = outcome.transferred < length ? outcome.transferred : length;
    std::memcpy(report, buffer_.data(), n);
  }
  return outcome;
}

}  // namespace talvox::win32
