#include "card/virtual_layer.h"

#include <algorithm>
#include <cstring>

#include "device/probe.h"

namespace talvox {
namespace {

// An open handle on an in-process card. Its identity is what the card showed
// when it was opened, as a host keeps the attributes of an open device.
class VirtualHidHandle : public HidDevice {
 public:
  VirtualHidHandle(std::shared_ptr<VirtualCard> card, uint64_t generation)
      : card_(std::move(card)),
        generation_(generation),
        inputLength_(card_->hidCaps().inputReportByteLength) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    // A report of the wrong size is refused by the host at once; like every
    // outright failure it is seen only after the time-out.
    if (length != kOutputReportLength || !card_->ReceiveOutputReport(generation_, report, length)) {
      Wait(timeoutMs);
      return outcome;
    }
    outcome.completed = true;
    outcome.transferred = length;
    return outcome;
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    std::vector<uint8_t> bytes;
    // A buffer shorter than the input report length is refused by the host
    // at once; like every outright failure it is seen only after the time-out.
    if (length < inputLength_ || !card_->NextInputReport(generation_, &bytes)) {
      // The card acts only on output reports, so nothing will come later.
      Wait(timeoutMs);
      return outcome;
    }
    // The host had it buffered: the read completes at once, with the whole
    // input report length as Windows gives it, whatever the card sent.
    outcome.completed = true;
    outcome.immediate = true;
    const size_t got = std::min(length, bytes.size());
    std::memcpy(report, bytes.data(), got);
    outcome.transferred = PadInputReport(report, got, length, inputLength_);
    return outcome;
  }

  void CancelIo() override {}

  bool GetAttributes(HidAttributes* attributes) override {
    *attributes = card_->hidAttributes();
    return true;
  }
  bool GetCaps(HidCaps* caps) override {
    *caps = card_->hidCaps();
    return true;
  }
  bool GetManufacturerString(std::string* text) override {
    *text = card_->manufacturerString();
    return true;
  }
  bool GetProductString(std::string* text) override {
    *text = card_->productString();
    return true;
  }

 private:
  void Wait(int timeoutMs) {
    if (timeoutMs > 0) card_->clock().SleepMs(static_cast<uint32_t>(timeoutMs));
  }

  std::shared_ptr<VirtualCard> card_;
  uint64_t generation_;
  size_t inputLength_;  // as the interface showed it when it was opened
};

}  // namespace

VirtualCard& VirtualCardLayer::AddCard(const VirtualCardConfig& config) {
  return AddCard(std::make_shared<VirtualCard>(config, clock_));
}

VirtualCard& VirtualCardLayer::AddCard(std::shared_ptr<VirtualCard> card) {
  cards_.push_back(std::move(card));
  return *cards_.back();
}

VirtualCard* VirtualCardLayer::FindCard(const std::string& name) {
  for (auto& card : cards_) {
    if (card->config().name == name) return card.get();
  }
  return nullptr;
}

std::shared_ptr<VirtualCard> VirtualCardLayer::CardForPath(const std::string& path) {
  for (auto& card : cards_) {
    if (PathFor(card->config().name) == path) return card;
  }
  return nullptr;
}

bool VirtualCardLayer::EnumerateHidInterfaces(std::vector<std::string>* paths) {
  paths->clear();
  for (auto& card : cards_) {
    if (card->IsHidPresent()) paths->push_back(PathFor(card->config().name));
  }
  return true;
}

std::unique_ptr<HidDevice> VirtualCardLayer::OpenHidInterface(const std::string& path) {
  std::shared_ptr<VirtualCard> card = CardForPath(path);
  if (!card || !card->IsHidPresent()) return nullptr;
  uint64_t generation = card->busGeneration();
  card->OnHandleOpened();
  return std::make_unique<VirtualHidHandle>(std::move(card), generation);
}

std::string VirtualCardLayer::PortOf(const std::string& path) {
  std::shared_ptr<VirtualCard> card = CardForPath(path);
  return card ? card->port() : std::string();
}

bool VirtualCardLayer::EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) {
  devices->clear();
  for (auto& card : cards_) {
    if (card->mode() != CardMode::Running) continue;
    UsbDeviceEntry entry;
    entry.path = PathFor(card->config().name);
    entry.port = card->port();
    entry.vendorId = card->config().running.vendorId;
    entry.productId = card->config().running.productId;
    entry.bcdDevice = card->config().running.bcdDevice;
    entry.iProduct = card->config().productStringIndex;
    devices->push_back(entry);
  }
  return true;
}

bool VirtualCardLayer::RequestStringDescriptor(const std::string& path, uint8_t index,
                                               uint16_t language, uint16_t length) {
  std::shared_ptr<VirtualCard> card = CardForPath(path);
  if (!card) return false;
  std::vector<uint8_t> descriptor;
  return card->GetStringDescriptor(index, language, length, &descriptor) !=
         VirtualCard::ControlOutcome::NotPresent;
}

}  // namespace talvox
