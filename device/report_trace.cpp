/*
 * Puts a tap on card traffic and turns report bytes into readable text. TracedDeviceLayer opens an
 * interface through its inner layer and wraps the device, so that reads and writes still run on
 * the inner device and their outcome is then told to the tap before the caller gets it. The text
 * helper works on bytes alone and needs no device.
 */
#include "device/report_trace.h"

#include "base/text.h"

namespace talvox {
namespace {

class TracedDevice : public HidDevice {
 public:
  TracedDevice(std::unique_ptr<HidDevice> inner, std::string path, const ReportTap& tap)
      : inner_(std::move(inner)), path_(std::move(path)), tap_(tap) {}

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    const TransferOutcome outcome = inner_->WriteReport(report, length, timeoutMs);
    Tell(TracedReport::kToCard, outcome, report);
    return outcome;
  }
  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    const TransferOutcome outcome = inner_->ReadReport(report, length, timeoutMs);
    // Told after the read, since the buffer holds the card's answer only then.
    Tell(TracedReport::kFromCard, outcome, report);
    return outcome;
  }
  void CancelIo() override { inner_->CancelIo(); }
  bool GetAttributes(HidAttributes* attributes) override { return inner_->GetAttributes(attributes); }
  bool GetCaps(HidCaps* caps) override { return inner_->GetCaps(caps); }
  bool GetManufacturerString(std::string* text) override { return inner_->GetManufacturerString(text); }
  bool GetProductString(std::string* text) override { return inner_->GetProductString(text); }

 private:
  void Tell(TracedReport::Direction direction, const TransferOutcome& outcome, const uint8_t* report) {
    TracedReport event;
    event.direction = direction;
    // The path and the bytes are borrowed, not copied: a tap that keeps them past its call must
    // copy them.
    event.path = &path_;
    event.completed = outcome.completed;
    // A failed transfer is told too, with length 0, so the buffer's content is not taken for
    // report data.
    event.length = outcome.completed ? outcome.transferred : 0;
    event.bytes = report;
    tap_(event);
  }

  std::unique_ptr<HidDevice> inner_;
  std::string path_;
  // Held by reference: the tap must outlive every device opened with it.
  const ReportTap& tap_;
};

}  // namespace

std::unique_ptr<HidDevice> TracedDeviceLayer::OpenHidInterface(const std::string& path) {
  std::unique_ptr<HidDevice> device = inner_.OpenHidInterface(path);
  // Without a tap the bare device goes back, which is why Tell calls tap_ untested.
  if (!device || !tap_) return device;
  return std::make_unique<TracedDevice>(std::move(device), path, tap_);
}

// Bytes 01 02 00 03 00 00 with `shown` 2 give "01 02 … (另有 2 字节) + 2 个 00": the inner zero counts
// as content, the last two as fill. Three zeros give "+ 3 个 00", and length 0 an empty string.
std::string ReportBytesText(const uint8_t* bytes, size_t length, size_t shown) {
  // Reports are zero-filled behind what they carry: the zeros at the end are
  // counted, not listed.
  size_t used = length;
  while (used > 0 && bytes[used - 1] == 0) --used;
  const size_t count = used < shown ? used : shown;
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += HexDigits(bytes[i], 2);
  }
  if (count < used) text += (count ? " " : "") + std::string("… (另有 ") + std::to_string(used - count) + " 字节)";
  if (used < length) text += (text.empty() ? "" : " ") + std::string("+ ") + std::to_string(length - used) + " 个 00";
  return text;
}

}  // namespace talvox
