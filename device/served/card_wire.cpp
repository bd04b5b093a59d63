#include "device/served/card_wire.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "device/probe.h"
#include "base/text.h"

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

}  // namespace

std::string CardIdentityMessage(const CardIdentity& identity) {
  Json message;
  if (!identity.hid) {
    message = Json{{"hid", false},
                   {"vendor_id", identity.vendorId},
                   {"product_id", identity.productId},
                   {"release", identity.release},
                   {"product_string_index", identity.productStringIndex}};
  } else {
    message = Json{{"hid", true},
                   {"vendor_id", identity.vendorId},
                   {"product_id", identity.productId},
                   {"release", identity.release},
                   {"manufacturer", identity.manufacturer},
                   {"product", identity.product},
                   {"input_report_length", identity.inputReportLength},
                   {"output_report_length", identity.outputReportLength}};
  }
  if (!identity.port.empty()) message["port"] = identity.port;
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ParseCardIdentity(const std::vector<uint8_t>& message, CardIdentity* identity) {
  Json object = Json::parse(message.begin(), message.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return false;
  auto hid = object.find("hid");
  if (hid == object.end() || !hid->is_boolean()) return false;
  identity->hid = hid->get<bool>();
  auto port = object.find("port");
  if (port != object.end()) {
    if (!port->is_string()) return false;
    identity->port = port->get<std::string>();
  }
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

bool ParseDescriptorRequest(const std::vector<uint8_t>& message, uint8_t* index, uint16_t* language,
                            uint16_t* length) {
  Json request = Json::parse(message.begin(), message.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) return false;
  auto name = request.find("request");
  uint8_t type = 0;
  return name != request.end() && name->is_string() && *name == "get_descriptor" &&
         ReadUnsigned(request, "type", &type) && type == 3 && ReadUnsigned(request, "index", index) &&
         ReadUnsigned(request, "language", language) && ReadUnsigned(request, "length", length);
}

std::string DescriptorAnswerMessage(const std::vector<uint8_t>* descriptor) {
  if (!descriptor) return Json{{"result", "stall"}}.dump();
  return Json{{"result", "ok"}, {"descriptor", HexBytes(descriptor->data(), descriptor->size())}}
      .dump();
}

}  // namespace talvox
