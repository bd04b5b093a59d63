#include "device/served/served_card_layer.h"

#include <algorithm>
#include <map>

#include "device/served/card_wire.h"

namespace talvox {
namespace {

// A served card opened as a HID interface: its identity queries answer from
// the identity message, its reports travel on the connection.
class ServedHidDevice : public HidDevice {
 public:
  ServedHidDevice(std::unique_ptr<HidReportChannel> channel, CardIdentity identity, Clock& clock)
      : channel_(std::move(channel)), identity_(std::move(identity)), clock_(clock) {}

  bool GetAttributes(HidAttributes* attributes) override {
    attributes->vendorId = identity_.vendorId;
    attributes->productId = identity_.productId;
    attributes->versionNumber = identity_.release;
    return true;
  }
  bool GetCaps(HidCaps* caps) override {
    caps->inputReportByteLength = identity_.inputReportLength;
    caps->outputReportByteLength = identity_.outputReportLength;
    return true;
  }
  bool GetManufacturerString(std::string* text) override {
    *text = identity_.manufacturer;
    return true;
  }
  bool GetProductString(std::string* text) override {
    *text = identity_.product;
    return true;
  }

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    const uint64_t start = clock_.NowUs();
    // The HID class driver refuses a report of the wrong length at once.
    if (length != identity_.outputReportLength) return Failed(start, timeoutMs);
    TransferOutcome outcome = channel_->WriteReport(report, length, timeoutMs);
    return outcome.completed ? outcome : Failed(start, timeoutMs);
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    const uint64_t start = clock_.NowUs();
    // hid.dll refuses a buffer shorter than the input report length at once.
    if (length < identity_.inputReportLength) return Failed(start, timeoutMs);
    TransferOutcome outcome = channel_->ReadReport(report, length, timeoutMs);
    if (!outcome.completed) return Failed(start, timeoutMs);
    // The card sends each report at its own length (the boot ROM's security
    // report is 5 bytes); hid.dll hands over the whole input report length.
    outcome.transferred =
        PadInputReport(report, outcome.transferred, length, identity_.inputReportLength);
    return outcome;
  }

  void CancelIo() override { channel_->CancelIo(); }

 private:
  // A transfer that fails outright ends only when its time-out has run, as
  // on Windows; the engine's timing relies on it.
  TransferOutcome Failed(uint64_t startUs, int timeoutMs) {
    const uint64_t timeoutUs = timeoutMs > 0 ? uint64_t(timeoutMs) * 1000 : 0;
    const uint64_t spent = clock_.NowUs() - startUs;
    if (spent < timeoutUs) clock_.SleepUs(timeoutUs - spent);
    return TransferOutcome{};
  }

  std::unique_ptr<HidReportChannel> channel_;
  CardIdentity identity_;
  Clock& clock_;
};

class ServedCardLayer : public DeviceLayer {
 public:
  ServedCardLayer(std::vector<std::string> addresses,
                  std::unique_ptr<ServedCardTransport> transport, Clock& clock)
      : addresses_(std::move(addresses)), transport_(std::move(transport)), clock_(clock) {}

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    for (const auto& address : addresses_) {
      Connection card = Connect(address);
      if (card.channel && card.identity.hid) paths->push_back(DevicePath(address));
    }
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    const std::string* address = AddressOf(path);
    if (!address) return nullptr;
    Connection card = Connect(*address);
    if (!card.channel || !card.identity.hid) return nullptr;
    return std::make_unique<ServedHidDevice>(std::move(card.channel), std::move(card.identity),
                                             clock_);
  }

  // The port named in the last identity read at that address: a card that is
  // held open (by the job itself) cannot be asked again until it is let go.
  std::string PortOf(const std::string& path) override {
    const std::string* address = AddressOf(path);
    if (!address) return {};
    auto known = ports_.find(*address);
    if (known != ports_.end()) return known->second;
    return Connect(*address).identity.port;
  }

  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    devices->clear();
    for (const auto& address : addresses_) {
      Connection card = Connect(address);
      if (!card.channel || card.identity.hid) continue;
      UsbDeviceEntry entry;
      entry.path = DevicePath(address);
      entry.port = card.identity.port;
      entry.vendorId = card.identity.vendorId;
      entry.productId = card.identity.productId;
      entry.bcdDevice = card.identity.release;
      entry.iProduct = card.identity.productStringIndex;
      devices->push_back(std::move(entry));
    }
    return true;
  }

  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    const std::string* address = AddressOf(path);
    if (!address) return false;
    Connection card = Connect(*address);
    if (!card.channel || card.identity.hid) return false;
    std::string request = DescriptorRequestMessage(index, language, length);
    if (!card.channel
             ->WriteReport(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                           kServedCardAnswerTimeoutMs)
             .completed) {
      return false;
    }
    // Wait for the answer, or for the card to hang up because it left the
    // bus, so that the request has been carried out when this returns.
    std::vector<uint8_t> answer(kCardWireMaxMessage);
    card.channel->ReadReport(answer.data(), answer.size(), kServedCardAnswerTimeoutMs);
    return true;
  }

 private:
  struct Connection {
    std::unique_ptr<HidReportChannel> channel;  // null: not there
    CardIdentity identity;
  };

  // Connects and reads the identity. A card off the bus ends the connection
  // at once; a card busy with another connection sends nothing in time.
  Connection Connect(const std::string& address) {
    Connection card;
    card.channel = transport_->Connect(address);
    if (card.channel) {
      std::vector<uint8_t> message(kCardWireMaxMessage);
      TransferOutcome got =
          card.channel->ReadReport(message.data(), message.size(), kServedCardAnswerTimeoutMs);
      message.resize(got.completed ? std::min(got.transferred, message.size()) : 0);
      if (message.empty() || !ParseCardIdentity(message, &card.identity)) card.channel.reset();
    }
    if (card.channel) {
      ports_[address] = card.identity.port;
    } else {
      ports_.erase(address);
    }
    return card;
  }

  static std::string DevicePath(const std::string& address) { return kVirtualPathPrefix + address; }

  const std::string* AddressOf(const std::string& path) const {
    for (const auto& address : addresses_) {
      if (DevicePath(address) == path) return &address;
    }
    return nullptr;
  }

  std::vector<std::string> addresses_;
  std::unique_ptr<ServedCardTransport> transport_;
  Clock& clock_;
  std::map<std::string, std::string> ports_;  // by address, from the last identity read
};

}  // namespace

std::unique_ptr<DeviceLayer> CreateServedCardLayer(std::vector<std::string> addresses,
                                                   std::unique_ptr<ServedCardTransport> transport,
                                                   Clock& clock) {
  return std::make_unique<ServedCardLayer>(std::move(addresses), std::move(transport), clock);
}

}  // namespace talvox
