#include "device/web/webhid_layer.h"

#include <emscripten.h>

#include <cstdio>
#include <string>

namespace talvox {
namespace {

constexpr const char* kPathPrefix = "webhid:";
constexpr const char* kUsbPathPrefix = "webusb:";

// The JavaScript half lives in webhid.js (Module.webHid).
EM_ASYNC_JS(int, webhid_enumerate, (int* ids, int room), {
  const list = await Module.webHid.enumerate();
  const n = Math.min(list.length, room);
  for (let i = 0; i < n; i++) HEAP32[(ids >> 2) + i] = list[i];
  return list.length;
});

// vendor id, product id, input and output report length; -1 when unknown.
EM_JS(int, webhid_info, (int id, int* fields), {
  const info = Module.webHid.info(id);
  if (!info) return -1;
  HEAP32[(fields >> 2) + 0] = info.vendorId;
  HEAP32[(fields >> 2) + 1] = info.productId;
  HEAP32[(fields >> 2) + 2] = info.inputReportLength;
  HEAP32[(fields >> 2) + 3] = info.outputReportLength;
  return 0;
});

// The product string as UTF-8 into `text` (room bytes with the terminator);
// its length, or -1 when the device is unknown.
EM_JS(int, webhid_product, (int id, char* text, int room), {
  const info = Module.webHid.info(id);
  if (!info) return -1;
  stringToUTF8(info.productName, text, room);
  return lengthBytesUTF8(info.productName);
});

EM_ASYNC_JS(int, webhid_open, (int id), { return (await Module.webHid.open(id)) ? 1 : 0; });

EM_JS(void, webhid_close, (int id), { Module.webHid.close(id); });

// 1 written, 0 not within the time-out or failed.
EM_ASYNC_JS(int, webhid_write, (int id, const uint8_t* report, int length, int timeoutMs), {
  const bytes = HEAPU8.slice(report, report + length);
  return (await Module.webHid.write(id, bytes, timeoutMs)) ? 1 : 0;
});

// Bytes read (report id first), 0 when none came within the time-out.
EM_ASYNC_JS(int, webhid_read, (int id, uint8_t* report, int room, int timeoutMs), {
  const bytes = await Module.webHid.read(id, timeoutMs);
  if (!bytes) return 0;
  const n = Math.min(bytes.length, room);
  HEAPU8.set(bytes.subarray(0, n), report);
  return n;
});

// The granted USB devices: per device id, vendor, product, bcdDevice and
// iProduct into `fields`; the count (at most `room`).
EM_ASYNC_JS(int, webusb_enumerate, (int* fields, int room), {
  const list = await Module.webHid.usbDevices();
  const n = Math.min(list.length, room);
  for (let i = 0; i < n; i++) {
    const d = list[i];
    const at = (fields >> 2) + 5 * i;
    HEAP32[at] = d.id; HEAP32[at + 1] = d.vendorId; HEAP32[at + 2] = d.productId;
    HEAP32[at + 3] = d.bcdDevice; HEAP32[at + 4] = d.iProduct;
  }
  return n;
});

EM_ASYNC_JS(int, webusb_string_request, (int id, int index, int language, int length), {
  return (await Module.webHid.usbStringRequest(id, index, language, length)) ? 1 : 0;
});

EM_JS(double, web_now_ms, (), { return performance.now(); });

int IdOf(const std::string& path, const char* prefix) {
  const size_t length = std::char_traits<char>::length(prefix);
  if (path.compare(0, length, prefix) != 0) return -1;
  int id = -1;
  return std::sscanf(path.c_str() + length, "%d", &id) == 1 ? id : -1;
}

class WebHidDevice : public HidDevice {
 public:
  explicit WebHidDevice(int id) : id_(id) {}
  ~WebHidDevice() override { webhid_close(id_); }

  TransferOutcome WriteReport(const uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    if (length == 0) return outcome;
    outcome.completed = webhid_write(id_, report, static_cast<int>(length), timeoutMs) == 1;
    if (outcome.completed) outcome.transferred = length;
    return outcome;
  }

  TransferOutcome ReadReport(uint8_t* report, size_t length, int timeoutMs) override {
    TransferOutcome outcome;
    const int got = webhid_read(id_, report, static_cast<int>(length), timeoutMs);
    if (got <= 0) return outcome;
    outcome.completed = true;
    outcome.transferred = PadInputReport(report, static_cast<size_t>(got), length, kInputReportLength);
    return outcome;
  }

  // A timed-out read consumed nothing and a write cannot be withdrawn: there
  // is nothing to cancel.
  void CancelIo() override {}

  bool GetAttributes(HidAttributes* attributes) override {
    int fields[4];
    if (webhid_info(id_, fields) != 0) return false;
    attributes->vendorId = static_cast<uint16_t>(fields[0]);
    attributes->productId = static_cast<uint16_t>(fields[1]);
    attributes->versionNumber = 0;  // WebHID does not give it
    return true;
  }

  bool GetCaps(HidCaps* caps) override {
    int fields[4];
    if (webhid_info(id_, fields) != 0) return false;
    caps->inputReportByteLength = static_cast<uint16_t>(fields[2]);
    caps->outputReportByteLength = static_cast<uint16_t>(fields[3]);
    return true;
  }

  bool HasManufacturerString() override { return false; }
  bool GetManufacturerString(std::string* text) override {
    text->clear();
    return false;
  }

  bool GetProductString(std::string* text) override {
    char buffer[256];
    const int length = webhid_product(id_, buffer, sizeof buffer);
    if (length < 0 || length >= static_cast<int>(sizeof buffer)) return false;
    text->assign(buffer, static_cast<size_t>(length));
    return true;
  }

 private:
  int id_;
};

class WebHidLayer : public DeviceLayer {
 public:
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    int ids[64];
    const int count = webhid_enumerate(ids, 64);
    if (count < 0) return false;
    for (int i = 0; i < count && i < 64; ++i) paths->push_back(kPathPrefix + std::to_string(ids[i]));
    return true;
  }

  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    const int id = IdOf(path, kPathPrefix);
    if (id < 0 || webhid_open(id) != 1) return nullptr;
    return std::make_unique<WebHidDevice>(id);
  }

  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    devices->clear();
    int fields[5 * 16];
    const int count = webusb_enumerate(fields, 16);
    for (int i = 0; i < count; ++i) {
      UsbDeviceEntry entry;
      entry.path = kUsbPathPrefix + std::to_string(fields[5 * i]);
      entry.vendorId = static_cast<uint16_t>(fields[5 * i + 1]);
      entry.productId = static_cast<uint16_t>(fields[5 * i + 2]);
      entry.bcdDevice = static_cast<uint16_t>(fields[5 * i + 3]);
      entry.iProduct = static_cast<uint8_t>(fields[5 * i + 4]);
      devices->push_back(entry);
    }
    return true;
  }

  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    const int id = IdOf(path, kUsbPathPrefix);
    return id >= 0 && webusb_string_request(id, index, language, length ? length : 255) == 1;
  }
};

class PageClock : public Clock {
 public:
  uint64_t NowUs() override { return static_cast<uint64_t>(web_now_ms() * 1000.0); }
  void SleepUs(uint64_t us) override {
    // Also a zero sleep yields, so that the page stays responsive.
    emscripten_sleep(static_cast<unsigned>((us + 999) / 1000));
  }
};

}  // namespace

std::unique_ptr<DeviceLayer> CreateWebHidDeviceLayer() { return std::make_unique<WebHidLayer>(); }

Clock& WebClock() {
  static PageClock clock;
  return clock;
}

}  // namespace talvox
