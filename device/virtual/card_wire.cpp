#include "device/virtual/card_wire.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "device/probe.h"

namespace talvox {
namespace {

using Json = nlohmann::json;

template <typename T>
bool ReadUnsigned(const Json& object, const char* key, T* value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  uint64_t number = it->get<uint64_t>();
  if (number > std::numeric_limits<T>::max()) return false;
  *value = static_cast<T>(number);
  return true;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace

std::string CardIdentityMessage(VirtualCard& card, CardMode mode) {
  const VirtualCardConfig& config = card.config();
  Json identity;
  if (mode == CardMode::Running) {
    identity = Json{{"hid", false},
                    {"vendor_id", config.running.vendorId},
                    {"product_id", config.running.productId},
                    {"release", config.running.bcdDevice},
                    {"product_string_index", config.productStringIndex}};
  } else {
    HidAttributes attributes = card.hidAttributes();
    HidCaps caps = card.hidCaps();
    identity = Json{{"hid", true},
                    {"vendor_id", attributes.vendorId},
                    {"product_id", attributes.productId},
                    {"release", attributes.versionNumber},
                    {"manufacturer", card.manufacturerString()},
                    {"product", card.productString()},
                    {"input_report_length", caps.inputReportByteLength},
                    {"output_report_length", caps.outputReportByteLength}};
  }
  return identity.dump();
}

bool ParseCardIdentity(const std::vector<uint8_t>& message, CardIdentity* identity) {
  Json object = Json::parse(message.begin(), message.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return false;
  auto hid = object.find("hid");
  if (hid == object.end() || !hid->is_boolean()) return false;
  identity->hid = hid->get<bool>();
  if (!ReadUnsigned(object, "vendor_id", &identity->vendorId) ||
      !ReadUnsigned(object, "product_id", &identity->productId) ||
      !ReadUnsigned(object, "release", &identity->release)) {
    return false;
  }
  if (!identity->hid) {
    return ReadUnsigned(object, "product_string_index", &identity->productStringIndex);
  }
  auto manufacturer = object.find("manufacturer");
  auto product = object.find("product");
  if (manufacturer == object.end() || !manufacturer->is_string() || product == object.end() ||
      !product->is_string()) {
    return false;
  }
  identity->manufacturer = manufacturer->get<std::string>();
  identity->product = product->get<std::string>();
  return ReadUnsigned(object, "input_report_length", &identity->inputReportLength) &&
         ReadUnsigned(object, "output_report_length", &identity->outputReportLength);
}

std::string DescriptorRequestMessage(uint8_t index, uint16_t language, uint16_t length) {
  return Json{{"request", "get_descriptor"},
              {"type", 3},
              {"index", index},
              {"language", language},
              {"length", length}}
      .dump();
}

// GET_DESCRIPTOR(string) is answered with the descriptor or a stall; anything
// else is stalled.
std::optional<std::string> AnswerControlRequest(VirtualCard& card,
                                                const std::vector<uint8_t>& message) {
  Json request = Json::parse(message.begin(), message.end(), nullptr, false);
  Json answer{{"result", "stall"}};
  uint8_t index = 0;
  uint16_t language = 0;
  uint16_t length = 0;
  uint8_t type = 0;
  if (!request.is_discarded() && request.is_object() &&
      request.value("request", "") == "get_descriptor" && ReadUnsigned(request, "type", &type) &&
      type == 3 && ReadUnsigned(request, "index", &index) &&
      ReadUnsigned(request, "language", &language) && ReadUnsigned(request, "length", &length)) {
    std::vector<uint8_t> descriptor;
    switch (card.GetStringDescriptor(index, language, length, &descriptor)) {
      case VirtualCard::ControlOutcome::Answered:
        answer = Json{{"result", "ok"}, {"descriptor", HexBytes(descriptor)}};
        break;
      case VirtualCard::ControlOutcome::Stalled:
        break;
      case VirtualCard::ControlOutcome::ModeSwitch:
      case VirtualCard::ControlOutcome::NotPresent:
        return std::nullopt;  // gone from the bus
    }
  }
  return answer.dump();
}

}  // namespace talvox
