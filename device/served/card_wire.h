// The messages a served virtual card and its client exchange besides HID
// reports, the same on every transport (Unix-domain sockets, Windows named
// pipes): the identity that opens each connection and the control requests of
// a running card. docs/virtual-card.md describes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvox {

// Device paths of virtual cards, in-process or served, begin with this.
constexpr const char* kVirtualPathPrefix = "virtual:";

// Room for any message: an output report (1025 bytes) or a JSON text.
constexpr size_t kCardWireMaxMessage = 4096;

// What a card says about itself when a connection opens.
struct CardIdentity {
  bool hid = false;  // a HID interface (boot ROM or flashloader); false: running firmware
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  std::string manufacturer;
  std::string product;
  uint16_t inputReportLength = 0;
  uint16_t outputReportLength = 0;
  uint8_t productStringIndex = 0;
  // The port the card is served as plugged into (DeviceLayer::PortOf); an
  // optional field, empty when the card names none.
  std::string port;
};

// The identity message and its reading; false when the message is not a
// well-formed identity.
std::string CardIdentityMessage(const CardIdentity& identity);
bool ParseCardIdentity(const std::vector<uint8_t>& message, CardIdentity* identity);

// A GET_DESCRIPTOR(string) control request to a running card, and its reading
// (false for any other or malformed request, which the card stalls).
std::string DescriptorRequestMessage(uint8_t index, uint16_t language, uint16_t length);
bool ParseDescriptorRequest(const std::vector<uint8_t>& message, uint8_t* index, uint16_t* language,
                            uint16_t* length);
// The answer to a control request: the descriptor, or a stall when null.
std::string DescriptorAnswerMessage(const std::vector<uint8_t>* descriptor);

}  // namespace talvox
