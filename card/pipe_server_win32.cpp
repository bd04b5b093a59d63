// The server that plays a VirtualCard on a message-mode named pipe (Windows);
// device/served/pipe_card_win32.cpp is its client.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_servers.h"
#include "device/probe.h"
#include "device/served/card_wire.h"
#include "device/served/pipe_card.h"
#include "base/wide_win32.h"
#include "base/owner_only_win32.h"

namespace talvox {
namespace {

using win32::Narrow;
using win32::Widen;

// The server wakes at least this often to notice a stop request and a card
// that comes back on the bus.
constexpr DWORD kServerTickMs = 50;
// After the card has left the bus with answers still in the pipe, the server
// waits this long for the client to read them and hang up: ending the
// connection at once would throw the answers away.
constexpr int64_t kLingerMs = 1000;

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message + " (" + std::to_string(code) + ")";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One overlapped operation on the server's pipe with its own event.
struct PipeOperation {
  OVERLAPPED overlapped{};
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool pending = false;
  ~PipeOperation() {
    if (event) CloseHandle(event);
  }
  OVERLAPPED* Begin() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event;
    return &overlapped;
  }
};

class PipeServer {
 public:
  PipeServer(VirtualCard& card, HANDLE pipe, const CardServerLimits& limits)
      : card_(card), pipe_(pipe), limits_(limits), buffer_(kCardWireMaxMessage) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (!connected_) {
        Accept();
      } else {
        Serve();
      }
    }
    Disconnect();
  }

 private:
  // Waits one tick for a client; greets it with the identity, or hangs up at
  // once while the card is off the bus.
  void Accept() {
    if (!connect_.pending) {
      if (ConnectNamedPipe(pipe_, connect_.Begin())) {
        // Connected at once.
      } else if (GetLastError() == ERROR_IO_PENDING) {
        connect_.pending = true;
      } else if (GetLastError() != ERROR_PIPE_CONNECTED) {
        // A client that came and went before we looked: start over.
        DisconnectNamedPipe(pipe_);
        Sleep(kServerTickMs);
        return;
      }
    }
    if (connect_.pending) {
      if (WaitForSingleObject(connect_.event, kServerTickMs) != WAIT_OBJECT_0) return;
      DWORD unused = 0;
      connect_.pending = false;
      if (!GetOverlappedResult(pipe_, &connect_.overlapped, &unused, FALSE)) {
        DisconnectNamedPipe(pipe_);
        return;
      }
    }
    CardMode mode = card_.mode();
    if (mode == CardMode::Absent) {
      DisconnectNamedPipe(pipe_);
      return;
    }
    generation_ = card_.busGeneration();
    if (mode != CardMode::Running) card_.OnHandleOpened();
    connected_ = true;
    lastActivityMs_ = NowMs();
    std::string identity = CardIdentityMessage(card_, mode);
    if (!Send(identity.data(), identity.size())) Disconnect();
  }

  void Serve() {
    if (card_.busGeneration() != generation_) {
      // The card left the bus: what it sent before leaving goes out, then the
      // connection ends, as the device disappears from the host.
      bool sent = false;
      std::vector<uint8_t> report;
      while (card_.NextInputReport(generation_, &report)) {
        if (!Send(report.data(), report.size())) break;
        sent = true;
      }
      if (sent) Linger();
      Disconnect();
      return;
    }
    std::vector<uint8_t> report;
    while (connected_ && card_.NextInputReport(generation_, &report)) {
      if (!Send(report.data(), report.size())) Disconnect();
    }
    if (!connected_) return;

    DWORD got = 0;
    switch (ReadMessage(kServerTickMs, &got)) {
      case ReadResult::None:
        // Holding the card without using it keeps every other client out.
        if (NowMs() - lastActivityMs_ >= limits_.idleTimeoutMs) Disconnect();
        return;
      case ReadResult::Gone:
        Disconnect();
        return;
      case ReadResult::Message:
        break;
    }
    lastActivityMs_ = NowMs();
    std::vector<uint8_t> message(buffer_.begin(), buffer_.begin() + got);
    if (card_.mode() == CardMode::Running) {
      // A request that sends the card off the bus gets no answer.
      if (auto answer = AnswerControlRequest(card_, message)) {
        if (!Send(answer->data(), answer->size())) Disconnect();
      }
    } else {
      card_.ReceiveOutputReport(generation_, message.data(), message.size());
    }
  }

  enum class ReadResult { None, Message, Gone };

  // Waits up to `waitMs` for one whole message from the client.
  ReadResult ReadMessage(DWORD waitMs, DWORD* got) {
    if (!read_.pending) {
      if (ReadFile(pipe_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                   read_.Begin())) {
        read_.pending = true;  // done at once; the event is signalled
      } else if (GetLastError() == ERROR_IO_PENDING) {
        read_.pending = true;
      } else if (GetLastError() == ERROR_MORE_DATA) {
        read_.pending = true;  // an oversized message; its result below says so
      } else {
        return ReadResult::Gone;
      }
    }
    if (WaitForSingleObject(read_.event, waitMs) != WAIT_OBJECT_0) return ReadResult::None;
    read_.pending = false;
    if (GetOverlappedResult(pipe_, &read_.overlapped, got, FALSE)) return ReadResult::Message;
    // A message longer than any report or request is no report: its pieces
    // are read and dropped.
    if (GetLastError() == ERROR_MORE_DATA) return ReadResult::None;
    return ReadResult::Gone;
  }

  // Sends one message, waiting up to the report time-out for room: a client
  // that does not read is let go (Disconnect) when its pipe stays full.
  bool Send(const void* data, size_t length) {
    DWORD written = 0;
    bool sent = false;
    if (WriteFile(pipe_, data, static_cast<DWORD>(length), &written, write_.Begin())) {
      sent = written == length;
    } else if (GetLastError() != ERROR_IO_PENDING) {
      return false;
    } else if (WaitForSingleObject(write_.event, kReportTimeoutMs) != WAIT_OBJECT_0) {
      CancelIo(pipe_);
      GetOverlappedResult(pipe_, &write_.overlapped, &written, TRUE);
      return false;
    } else {
      sent = GetOverlappedResult(pipe_, &write_.overlapped, &written, FALSE) && written == length;
    }
    if (sent) lastActivityMs_ = NowMs();
    return sent;
  }

  // Waits until the client has hung up (it read what was left) or the linger
  // time is over; what the client still sends is dropped.
  void Linger() {
    int64_t deadline = NowMs() + kLingerMs;
    for (int64_t left = kLingerMs; left > 0; left = deadline - NowMs()) {
      DWORD got = 0;
      if (ReadMessage(static_cast<DWORD>(left), &got) == ReadResult::Gone) return;
    }
  }

  void Disconnect() {
    if (read_.pending || connect_.pending) {
      CancelIo(pipe_);
      DWORD unused = 0;
      if (read_.pending) GetOverlappedResult(pipe_, &read_.overlapped, &unused, TRUE);
      if (connect_.pending) GetOverlappedResult(pipe_, &connect_.overlapped, &unused, TRUE);
      read_.pending = connect_.pending = false;
    }
    DisconnectNamedPipe(pipe_);
    connected_ = false;
  }

  VirtualCard& card_;
  HANDLE pipe_;
  const CardServerLimits limits_;
  std::vector<uint8_t> buffer_;
  PipeOperation connect_, read_, write_;
  bool connected_ = false;
  uint64_t generation_ = 0;
  int64_t lastActivityMs_ = 0;  // the connection's last message in or out
};

}  // namespace

int32_t ServeCardOnPipe(VirtualCard& card, const std::string& pipePath,
                        const std::atomic<bool>& stop, const std::function<void()>& onReady,
                        std::string* error, const CardServerLimits& limits) {
  auto fail = [&](const std::string& why) {
    if (error) *error = pipePath + ": " + why;
    return -1;
  };
  if (!IsPipePath(pipePath)) return fail("not a pipe name (\\\\.\\pipe\\NAME)");
  // Only the serving user (and SYSTEM): the default would let other local
  // users open the pipe and, with its only instance taken, keep the card
  // from its owner.
  std::string step;
  DWORD code = 0;
  PSECURITY_DESCRIPTOR descriptor = OwnerOnlySecurity(&step, &code);
  if (!descriptor) return fail(step + ": " + SystemMessage(code));
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  // One instance, and only if nobody else has the name: a second server
  // cannot slip in between a client and its card. Remote clients are refused.
  HANDLE pipe = CreateNamedPipeW(
      Widen(pipePath).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kCardWireMaxMessage, kCardWireMaxMessage, 0, &security);
  const DWORD createError = GetLastError();
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = createError;
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      return fail("another card is already served on this pipe");
    }
    return fail(SystemMessage(code));
  }
  if (onReady) onReady();
  {
    PipeServer server(card, pipe, limits);
    server.Run(stop);
  }
  CloseHandle(pipe);
  return 0;
}

}  // namespace talvox
