// Pipe cards on Windows: the transport that reaches a card served on a
// message-mode named pipe (card/pipe_server_win32.cpp plays it). Message mode
// keeps boundaries, so one message is one report; the connection is driven by
// the very channel that drives a real HID interface.
#include <windows.h>

#include <cstring>

#include "device/served/pipe_card.h"
#include "device/served/served_card_layer.h"
#include "device/win32/overlapped_channel.h"
#include "base/wide_win32.h"

namespace talvox {
namespace {

class PipeCardTransport : public ServedCardTransport {
 public:
  std::unique_ptr<HidReportChannel> Connect(const std::string& pipePath) override {
    if (!IsPipePath(pipePath)) return nullptr;
    std::wstring path = win32::Widen(pipePath);
    // The server may identify the caller but never act as it.
    const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
        WaitNamedPipeW(path.c_str(), kServedCardAnswerTimeoutMs)) {
      handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<win32::OverlappedChannel>(handle);
  }
};

}  // namespace

bool PipeCardsSupported() { return true; }

bool IsPipePath(const std::string& path) {
  return path.size() > std::strlen(kPipePathPrefix) &&
         _strnicmp(path.c_str(), kPipePathPrefix, std::strlen(kPipePathPrefix)) == 0;
}

std::unique_ptr<DeviceLayer> CreatePipeCardLayer(const std::vector<std::string>& pipePaths) {
  return CreateServedCardLayer(pipePaths, std::make_unique<PipeCardTransport>(), SystemClock());
}

}  // namespace talvox
