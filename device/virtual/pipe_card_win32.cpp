// Pipe cards on Windows: the server that plays a VirtualCard on a
// message-mode named pipe, and the client layer that reaches it. Message mode
// keeps boundaries, so one message is one report.
#include <windows.h>

#include <chrono>
#include <cstring>

#include "device/probe.h"
#include "device/virtual/card_wire.h"
#include "device/virtual/pipe_card.h"
#include "device/virtual/virtual_layer.h"
#include "device/win32/overlapped_channel.h"
#include "device/win32/wide.h"

namespace talvox {
namespace {

using win32::Narrow;
using win32::OverlappedChannel;
using win32::Widen;

// How long the client waits for a busy pipe, the identity or a control answer.
constexpr int kClientTimeoutMs = 1000;
// The server wakes at least this often to notice a stop request and a card
// that comes back on the bus.
constexpr DWORD kServerTickMs = 50;
// After the card has left the bus with answers still in the pipe, the server
// waits this long for the client to read them and hang up: ending the
// connection at once would throw the answers away.
constexpr int64_t kLingerMs = 1000;

bool IsPipePath(const std::string& path) {
  return path.size() > std::strlen(kPipePathPrefix) &&
         _strnicmp(path.c_str(), kPipePathPrefix, std::strlen(kPipePathPrefix)) == 0;
}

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

// ---- Client ----------------------------------------------------------------------

// Opens the pipe and reads the card's identity. An absent card ends the
// connection at once; a card busy with another connection stays busy.
std::unique_ptr<OverlappedChannel> ConnectCard(const std::string& pipePath,
                                               CardIdentity* identity) {
  if (!IsPipePath(pipePath)) return nullptr;
  std::wstring path = Widen(pipePath);
  // The server may identify the caller but never act as it.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
      WaitNamedPipeW(path.c_str(), kClientTimeoutMs)) {
    handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
    CloseHandle(handle);
    return nullptr;
  }
  auto channel = std::make_unique<OverlappedChannel>(handle);
  std::vector<uint8_t> message(kCardWireMaxMessage);
  TransferOutcome got = channel->ReadReport(message.data(), message.size(), kClientTimeoutMs);
  if (!got.completed || got.transferred == 0) return nullptr;
  message.resize(got.transferred);
  if (!ParseCardIdentity(message, identity)) return nullptr;
  return channel;
}

class PipeHidDevice : public ServedCardDevice {
 public:
  PipeHidDevice(std::unique_ptr<OverlappedChannel> channel, CardIdentity identity)
      : ServedCardDevice(std::move(identity)), channel_(std::move(channel)) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    // A report of the wrong length is refused by the HID class driver at once;
    // like any outright failure it ends when the wait runs out.
    if (length != identity().outputReportLength) {
      Sleep(static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 0));
      return TransferOutcome{};
    }
    return channel_->WriteReport(report, length, timeoutMs);
  }
  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    // hid.dll refuses a buffer shorter than the input report length at once.
    if (length < identity().inputReportLength) {
      Sleep(static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 0));
      return TransferOutcome{};
    }
    // The card sends each report at its own length (the boot ROM's security
    // report is 5 bytes); hid.dll hands over the whole input report length.
    TransferOutcome outcome = channel_->ReadReport(report, length, timeoutMs);
    if (outcome.completed) {
      outcome.transferred =
          PadInputReport(report, outcome.transferred, length, identity().inputReportLength);
    }
    return outcome;
  }
  void CancelIo() override { channel_->CancelIo(); }

 private:
  std::unique_ptr<OverlappedChannel> channel_;
};

class PipeCardLayer : public DeviceLayer {
 public:
  explicit PipeCardLayer(std::vector<std::string> pipePaths) : pipePaths_(std::move(pipePaths)) {}

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    for (const auto& pipePath : pipePaths_) {
      CardIdentity identity;
      if (ConnectCard(pipePath, &identity) && identity.hid) {
        paths->push_back(PipeCardDevicePath(pipePath));
      }
    }
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    const std::string* pipePath = PipeFor(path);
    if (!pipePath) return nullptr;
    CardIdentity identity;
    std::unique_ptr<OverlappedChannel> channel = ConnectCard(*pipePath, &identity);
    if (!channel || !identity.hid) return nullptr;
    return std::make_unique<PipeHidDevice>(std::move(channel), std::move(identity));
  }

  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    devices->clear();
    for (const auto& pipePath : pipePaths_) {
      CardIdentity identity;
      if (!ConnectCard(pipePath, &identity) || identity.hid) continue;
      UsbDeviceEntry entry;
      entry.path = PipeCardDevicePath(pipePath);
      entry.vendorId = identity.vendorId;
      entry.productId = identity.productId;
      entry.bcdDevice = identity.release;
      entry.iProduct = identity.productStringIndex;
      devices->push_back(entry);
    }
    return true;
  }

  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    const std::string* pipePath = PipeFor(path);
    if (!pipePath) return false;
    CardIdentity identity;
    std::unique_ptr<OverlappedChannel> channel = ConnectCard(*pipePath, &identity);
    if (!channel || identity.hid) return false;
    std::string request = DescriptorRequestMessage(index, language, length);
    TransferOutcome sent = channel->WriteReport(reinterpret_cast<const uint8_t*>(request.data()),
                                                request.size(), kClientTimeoutMs);
    if (!sent.completed) return false;
    // Wait for the answer, or for the card to hang up because it left the
    // bus, so that the request has been carried out when this returns.
    std::vector<uint8_t> answer(kCardWireMaxMessage);
    channel->ReadReport(answer.data(), answer.size(), kClientTimeoutMs);
    return true;
  }

 private:
  const std::string* PipeFor(const std::string& path) const {
    for (const auto& pipePath : pipePaths_) {
      if (PipeCardDevicePath(pipePath) == path) return &pipePath;
    }
    return nullptr;
  }

  std::vector<std::string> pipePaths_;
};

// ---- Server ------------------------------------------------------------------------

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
  PipeServer(VirtualCard& card, HANDLE pipe) : card_(card), pipe_(pipe), buffer_(kCardWireMaxMessage) {}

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
        return;
      case ReadResult::Gone:
        Disconnect();
        return;
      case ReadResult::Message:
        break;
    }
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

  // Sends one message, waiting up to the report time-out for room.
  bool Send(const void* data, size_t length) {
    DWORD written = 0;
    if (WriteFile(pipe_, data, static_cast<DWORD>(length), &written, write_.Begin())) {
      return written == length;
    }
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(write_.event, kReportTimeoutMs) != WAIT_OBJECT_0) {
      CancelIo(pipe_);
      GetOverlappedResult(pipe_, &write_.overlapped, &written, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_, &write_.overlapped, &written, FALSE) && written == length;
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
  std::vector<uint8_t> buffer_;
  PipeOperation connect_, read_, write_;
  bool connected_ = false;
  uint64_t generation_ = 0;
};

}  // namespace

bool PipeCardsSupported() { return true; }

std::unique_ptr<DeviceLayer> CreatePipeCardLayer(const std::vector<std::string>& pipePaths) {
  return std::make_unique<PipeCardLayer>(pipePaths);
}

int32_t ServeCardOnPipe(VirtualCard& card, const std::string& pipePath,
                        const std::atomic<bool>& stop, const std::function<void()>& onReady,
                        std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = pipePath + ": " + why;
    return -1;
  };
  if (!IsPipePath(pipePath)) return fail("not a pipe name (\\\\.\\pipe\\NAME)");
  // One instance, and only if nobody else has the name: a second server
  // cannot slip in between a client and its card. Remote clients are refused.
  HANDLE pipe = CreateNamedPipeW(
      Widen(pipePath).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kCardWireMaxMessage, kCardWireMaxMessage, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      return fail("another card is already served on this pipe");
    }
    return fail(SystemMessage(code));
  }
  if (onReady) onReady();
  {
    PipeServer server(card, pipe);
    server.Run(stop);
  }
  CloseHandle(pipe);
  return 0;
}

}  // namespace talvox
