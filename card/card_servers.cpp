// The card's side of the served-card messages, and the stand-ins for the
// server a host cannot run.
#include "card/card_servers.h"

#include "device/served/card_wire.h"

namespace talvox {

std::string CardIdentityMessage(VirtualCard& card, CardMode mode) {
  const VirtualCardConfig& config = card.config();
  CardIdentity identity;
  identity.hid = mode != CardMode::Running;
  identity.port = config.port.empty() ? config.name : config.port;
  if (!identity.hid) {
    identity.vendorId = config.running.vendorId;
    identity.productId = config.running.productId;
    identity.release = config.running.bcdDevice;
    identity.productStringIndex = config.productStringIndex;
  } else {
    HidAttributes attributes = card.hidAttributes();
    HidCaps caps = card.hidCaps();
    identity.vendorId = attributes.vendorId;
    identity.productId = attributes.productId;
    identity.release = attributes.versionNumber;
    identity.manufacturer = card.manufacturerString();
    identity.product = card.productString();
    identity.inputReportLength = caps.inputReportByteLength;
    identity.outputReportLength = caps.outputReportByteLength;
  }
  return CardIdentityMessage(identity);
}

// GET_DESCRIPTOR(string) is answered with the descriptor or a stall; anything
// else is stalled.
std::optional<std::string> AnswerControlRequest(VirtualCard& card,
                                                const std::vector<uint8_t>& message) {
  uint8_t index = 0;
  uint16_t language = 0;
  uint16_t length = 0;
  if (!ParseDescriptorRequest(message, &index, &language, &length)) {
    return DescriptorAnswerMessage(nullptr);
  }
  std::vector<uint8_t> descriptor;
  switch (card.GetStringDescriptor(index, language, length, &descriptor)) {
    case VirtualCard::ControlOutcome::Answered: return DescriptorAnswerMessage(&descriptor);
    case VirtualCard::ControlOutcome::Stalled: return DescriptorAnswerMessage(nullptr);
    case VirtualCard::ControlOutcome::ModeSwitch:
    case VirtualCard::ControlOutcome::NotPresent: break;
  }
  return std::nullopt;  // gone from the bus
}

#if defined(_WIN32)
int32_t ServeCardOnSocket(VirtualCard&, const std::string&, const std::atomic<bool>&,
                          const std::function<void()>&, std::string* error,
                          const CardServerLimits&) {
  if (error) *error = "此系统不支持套接字声卡";
  return -1;
}
#else
int32_t ServeCardOnPipe(VirtualCard&, const std::string&, const std::atomic<bool>&,
                        const std::function<void()>&, std::string* error,
                        const CardServerLimits&) {
  if (error) *error = "此系统不支持命名管道";
  return -1;
}
#endif

}  // namespace talvox
