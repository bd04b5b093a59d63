// Pipe cards on Windows: the client layer that reaches a card served on a
// message-mode named pipe (card/pipe_server_win32.cpp plays it). Message mode
// keeps boundaries, so one message is one report.
#include <windows.h>

#include <cstring>

#include "device/probe.h"
#include "device/served/card_wire.h"
#include "device/served/pipe_card.h"
#include "device/win32/overlapped_channel.h"
#include "device/win32/wide.h"

namespace talvox {
namespace {

using win32::OverlappedChannel;
using win32::Widen;

// How long the client waits for a busy pipe, the identity or a control answer.
constexpr int kClientTimeoutMs = 1000;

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

}  // namespace


bool PipeCardsSupported() { return true; }

bool IsPipePath(const std::string& path) {
  return path.size() > std::strlen(kPipePathPrefix) &&
         _strnicmp(path.c_str(), kPipePathPrefix, std::strlen(kPipePathPrefix)) == 0;
}

std::unique_ptr<DeviceLayer> CreatePipeCardLayer(const std::vector<std::string>& pipePaths) {
  return std::make_unique<PipeCardLayer>(pipePaths);
}

}  // namespace talvox
