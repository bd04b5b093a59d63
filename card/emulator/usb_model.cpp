// The USB OTG1 controller in device mode: its registers, and what its DMA
// engine does with queue heads and transfer descriptors when the host on the
// other end of the cable moves data.
#include <algorithm>
#include <cstdio>

#include "card/emulator/chip_models.h"

namespace talvox::emu {
namespace {

constexpr uint32_t kUsbCmd = 0x140, kUsbSts = 0x144, kUsbIntr = 0x148, kDeviceAddr = 0x154;
constexpr uint32_t kListAddr = 0x158, kPortSc1 = 0x184, kUsbMode = 0x1A8, kSetupStat = 0x1AC;
constexpr uint32_t kPrime = 0x1B0, kFlush = 0x1B4, kStat = 0x1B8, kComplete = 0x1BC, kEndptCtrl = 0x1C0;

constexpr uint32_t kRun = field::kUsbCmdRs.mask(), kReset = field::kUsbCmdRst.mask();
constexpr uint32_t kSetupTripwire = field::kUsbCmdSutw.mask();
constexpr uint32_t kStsUi = field::kUsbStsUi.mask(), kStsPci = field::kUsbStsPci.mask();
constexpr uint32_t kStsUri = field::kUsbStsUri.mask();
constexpr uint32_t kTxEnable = field::kEndptCtrlTxe.mask(), kRxEnable = field::kEndptCtrlRxe.mask();
constexpr uint32_t kTxToggleReset = field::kEndptCtrlTxr.mask();
constexpr uint32_t kPortReset = field::kPortScPr.mask();
constexpr uint32_t kAddressAdvance = field::kDeviceAddrUsbAdra.mask();
constexpr uint32_t kDtdActive = 1u << 7, kDtdIoc = 1u << 15;

std::string Endpoint(unsigned endpoint, bool in) {
  return "endpoint " + std::to_string(endpoint) + (in ? " IN" : " OUT");
}

}  // namespace

UsbModel::UsbModel(Violations& violations, const Bus& bus) : violations_(violations), bus_(bus) {}

void UsbModel::ControllerReset() {
  if (attached()) ++detaches_;
  usbcmd_ = 0x00080000;
  usbsts_ = usbintr_ = deviceAddr_ = listAddr_ = usbmode_ = 0;
  address_ = 0;
  setupStat_ = prime_ = stat_ = complete_ = 0;
  std::fill(std::begin(endptctrl_), std::end(endptctrl_), 0);
  std::fill(std::begin(deviceToggle_), std::end(deviceToggle_), 0);
  primedTransfers_.clear();
  pendingPrime_ = 0;
  portsc_ = 0;
  // A controller reset is the procedure's answer to a cleanup that came late.
  cleanupPending_ = cleanupLate_ = false;
}

bool UsbModel::ResetSignalled() const {
  return resetSignalling_ && (!time_ || time_->seconds < resetStartedAt_ + kBusResetSeconds);
}

uint32_t UsbModel::Read(uint32_t offset) {
  switch (offset) {
    case 0x100: return 0x01000040;  // CAPLENGTH 0x40, HCIVERSION 1.00
    case kUsbCmd: return usbcmd_;
    case kUsbSts:
      // The poll loop reads this first: nothing pending means the firmware
      // waits for the host.
      if (usbsts_ == 0 && setupStat_ == 0 && complete_ == 0) {
        ++idlePolls_;
      } else {
        idlePolls_ = 0;
      }
      return usbsts_;
    case kUsbIntr: return usbintr_;
    case kDeviceAddr: return deviceAddr_;
    case kListAddr: return listAddr_;
    case kPortSc1: return ResetSignalled() ? portsc_ | kPortReset : portsc_ & ~kPortReset;
    case kUsbMode: return usbmode_;
    case kSetupStat: return setupStat_;
    case kPrime: {
      // A prime shows in ENDPTPRIME until the controller has taken the
      // descriptor; then the bit clears and ENDPTSTAT shows it (reference
      // manual, ENDPTPRIME and ENDPTSTAT). Here that takes one read.
      const uint32_t value = prime_ | pendingPrime_;
      FinishPrimes();
      return value;
    }
    case kStat:
      FinishPrimes();
      return stat_;
    case kFlush: return 0;
    case kComplete: return complete_;
    default: break;
  }
  if (offset >= kEndptCtrl && offset < kEndptCtrl + 32) {
    unsigned n = (offset - kEndptCtrl) / 4;
    return n == 0 ? (endptctrl_[0] | kTxEnable | kRxEnable) : endptctrl_[n];
  }
  return 0;
}

void UsbModel::Write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kUsbCmd: {
      if (value & kReset) {
        ControllerReset();
        return;
      }
      bool wasRunning = (usbcmd_ & kRun) != 0;
      const bool tripwireCleared = (usbcmd_ & kSetupTripwire) && !(value & kSetupTripwire);
      usbcmd_ = value;
      if (tripwireCleared && racingArmed_) {
        racingArmed_ = false;
        racingDelivered_ = true;
        DeliverSetup(racing_);
      }
      if (!wasRunning && (value & kRun)) {
        if ((usbmode_ & 3) != 2) violations_.Add("USB: RS set before USBMODE selects device mode");
        if (listAddr_ == 0) violations_.Add("USB: RS set before ENDPTLISTADDR holds the queue heads");
        const std::string link = linkCheck_ ? linkCheck_() : "";
        if (!link.empty()) violations_.Add("USB: RS set while " + link + ": the host sees no device");
      }
      if (wasRunning && !(value & kRun) && (usbmode_ & 3) == 2) ++detaches_;
      return;
    }
    case kUsbSts: usbsts_ &= ~value; return;
    case kUsbIntr:
      if (value != 0) violations_.Add("USB: interrupts enabled in USBINTR; the flashloader runs polled");
      usbintr_ = value;
      return;
    case kDeviceAddr:
      deviceAddr_ = value & 0xFF000000u;
      if (!(value & kAddressAdvance)) address_ = static_cast<uint8_t>(value >> 25);
      return;
    case kListAddr:
      if (value & 0x7FF) violations_.Add("USB: ENDPTLISTADDR " + Hex(value, 8) + " is not 2 KB aligned");
      listAddr_ = value & ~0x7FFu;
      return;
    case kUsbMode:
      if ((usbmode_ & 3) != 0 && ((usbmode_ ^ value) & 3)) {
        violations_.Add("USB: USBMODE.CM changed without a controller reset");
      }
      usbmode_ = value;
      return;
    case kSetupStat: setupStat_ &= ~value; return;
    case kPrime: Prime(value); return;
    case kFlush:
      for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (value & bit) primedTransfers_.erase(bit);
      }
      stat_ &= ~value;
      pendingPrime_ &= ~value;
      // The flush ends the bus reset cleanup; it must come while the reset
      // is still signalled (PORTSC1.PR), else the controller must be reset.
      if (cleanupPending_) {
        cleanupPending_ = false;
        if (!ResetSignalled()) cleanupLate_ = true;
      }
      return;
    case kComplete: complete_ &= ~value; return;
    case kPortSc1: return;
    default: break;
  }
  if (offset >= kEndptCtrl && offset < kEndptCtrl + 32) {
    unsigned n = (offset - kEndptCtrl) / 4;
    // TXR resets the IN data toggle to DATA0 and reads back 0.
    if (n != 0 && (value & kTxToggleReset)) deviceToggle_[n] = 0;
    endptctrl_[n] = n == 0 ? (value & 0x00010001u) : (value & ~kTxToggleReset);
  }
}

bool UsbModel::Enabled(unsigned endpoint, bool in) const {
  if (endpoint == 0) return true;
  uint32_t ctrl = endptctrl_[endpoint];
  if (in && (ctrl & kTxEnable) && !(ctrl & kRxEnable) && ((ctrl >> 2) & 3) == 0) {
    violations_.Add("USB: " + Endpoint(endpoint, false) +
                    " unused but left as a control endpoint while its IN half runs");
  }
  return (ctrl & (in ? kTxEnable : kRxEnable)) != 0;
}

void UsbModel::Prime(uint32_t bits) {
  for (uint32_t index = 0; index < 32; ++index) {
    uint32_t bit = 1u << index;
    if (!(bits & bit) || (index >= 8 && index < 16) || index >= 24) continue;
    unsigned endpoint = index & 15;
    bool in = index >= 16;
    if (listAddr_ == 0) {
      violations_.Add("USB: endpoint primed without queue heads");
      continue;
    }
    if (!Enabled(endpoint, in)) {
      violations_.Add("USB: " + Endpoint(endpoint, in) + " primed while not enabled");
      continue;
    }
    if (endpoint == 0 && (setupStat_ & 1)) {
      // A setup packet waits: the controller does not take a prime of
      // endpoint 0 (ENDPTPRIME clears, ENDPTSTAT stays clear). A firmware
      // that confirms its primes sees this and takes the new setup first.
      ++refusedPrimes_;
      continue;
    }
    uint32_t qh = QueueHead(endpoint, in);
    uint32_t next = bus_.Read32(qh + 8);
    if (next & 1) {
      violations_.Add("USB: " + Endpoint(endpoint, in) + " primed with no transfer descriptor");
      continue;
    }
    if (next & 0x1F) violations_.Add("USB: transfer descriptor " + Hex(next, 8) + " not 32-byte aligned");
    uint32_t token = bus_.Read32(next + 4);
    if (!(token & kDtdActive)) violations_.Add("USB: primed transfer descriptor is not active");
    if (((token >> 16) & 0x7FFF) > 0x5000) violations_.Add("USB: transfer of more than 20 KB in one descriptor");
    uint32_t maxPacket = (bus_.Read32(qh) >> 16) & 0x7FF;
    if (maxPacket == 0 || maxPacket > 1024) {
      violations_.Add("USB: " + Endpoint(endpoint, in) + " queue head with max packet " +
                      std::to_string(maxPacket));
    }
    // The controller takes the descriptor into the queue head's overlay.
    bus_.Write32(qh + 4, next);
    bus_.Write32(qh + 12, token);
    primedTransfers_[bit] = Primed{next};
    pendingPrime_ |= bit;
  }
  prime_ = 0;
}

void UsbModel::FinishPrimes() {
  stat_ |= pendingPrime_;
  pendingPrime_ = 0;
}

bool UsbModel::DtdAddress(uint32_t dtd, uint32_t offset, uint32_t* address) const {
  uint32_t first = bus_.Read32(dtd + 8);
  uint32_t position = (first & 0xFFF) + offset;
  uint32_t page = position >> 12;
  if (page > 4) return false;
  uint32_t pointer = page == 0 ? first : bus_.Read32(dtd + 8 + 4 * page);
  if (page > 0 && (pointer & 0xFFF)) violations_.Add("USB: dTD page pointer " + Hex(pointer, 8) + " not 4 KB aligned");
  *address = (pointer & ~0xFFFu) + (position & 0xFFF);
  return true;
}

// The controller moves a transfer's bytes through the dTD's buffer pages; one
// bus access per run up to a 4 KB page end, as its DMA would.
bool UsbModel::CopyBuffer(uint32_t dtd, uint32_t count,
                          const std::function<bool(uint32_t, uint32_t, uint32_t)>& copy) const {
  for (uint32_t at = 0; at < count;) {
    uint32_t address;
    if (!DtdAddress(dtd, at, &address)) return false;
    uint32_t run = std::min(count - at, 0x1000 - (address & 0xFFF));
    if (!copy(address, at, run)) return false;
    at += run;
  }
  return true;
}

void UsbModel::Finish(unsigned endpoint, bool in, uint32_t dtd, uint32_t left) {
  uint32_t bit = in ? 1u << (16 + endpoint) : 1u << endpoint;
  uint32_t token = bus_.Read32(dtd + 4);
  token = (token & ~(kDtdActive | (0x7FFFu << 16))) | (left << 16);
  bus_.Write32(dtd + 4, token);
  uint32_t qh = QueueHead(endpoint, in);
  bus_.Write32(qh + 12, token);
  uint32_t next = bus_.Read32(dtd);
  bus_.Write32(qh + 8, next);
  primedTransfers_.erase(bit);
  stat_ &= ~bit;
  if (!(next & 1)) violations_.Add("USB: chained transfer descriptors are not modelled");
  complete_ |= bit;
  if (token & kDtdIoc) usbsts_ |= kStsUi;
  idlePolls_ = 0;
  // The staged address applies once an IN transfer on endpoint 0 is acked.
  if (endpoint == 0 && in && (deviceAddr_ & kAddressAdvance))
    address_ = static_cast<uint8_t>(deviceAddr_ >> 25);
}

bool UsbModel::CompleteIn(unsigned endpoint, size_t limit, std::vector<uint8_t>* data, std::string* error) {
  FinishPrimes();
  uint32_t bit = 1u << (16 + endpoint);
  auto it = primedTransfers_.find(bit);
  if (it == primedTransfers_.end()) {
    *error = Endpoint(endpoint, true) + " has nothing primed";
    return false;
  }
  uint32_t dtd = it->second.dtd;
  uint32_t total = (bus_.Read32(dtd + 4) >> 16) & 0x7FFF;
  if (total > limit) {
    violations_.Add("USB: " + Endpoint(endpoint, true) + " sends " + std::to_string(total) +
                    " bytes where the host takes " + std::to_string(limit));
  }
  uint32_t count = std::min<uint32_t>(total, static_cast<uint32_t>(limit));
  if (endpoint != 0 && endpoint < 8) {
    // The data toggle: a packet whose PID is not the one the host expects
    // is acknowledged and thrown away (USB 2.0 §8.6.4): the report is lost.
    if (deviceToggle_[endpoint] != hostToggle_[endpoint]) {
      violations_.Add("USB: " + Endpoint(endpoint, true) + " sends DATA" +
                      std::to_string(deviceToggle_[endpoint]) + " where the host expects DATA" +
                      std::to_string(hostToggle_[endpoint]) +
                      " (after SET_CONFIGURATION or CLEAR_FEATURE(ENDPOINT_HALT) both sides start "
                      "at DATA0, USB 2.0 §9.4.5; the device's side is reset by ENDPTCTRL" +
                      std::to_string(endpoint) + ".TXR): the host drops the report");
      *error = violations_.all().back();
      return false;
    }
    const uint32_t maxPacket = std::max<uint32_t>(1, (bus_.Read32(QueueHead(endpoint, true)) >> 16) & 0x7FF);
    const uint32_t packets = count == 0 ? 1 : (count + maxPacket - 1) / maxPacket;
    deviceToggle_[endpoint] = static_cast<uint8_t>((deviceToggle_[endpoint] + packets) & 1);
    hostToggle_[endpoint] = deviceToggle_[endpoint];
  }
  data->assign(count, 0);
  if (!CopyBuffer(dtd, count, [&](uint32_t address, uint32_t at, uint32_t length) {
        return bus_.read(address, data->data() + at, length);
      })) {
    *error = "USB: " + Endpoint(endpoint, true) + " buffer outside memory";
    return false;
  }
  Finish(endpoint, true, dtd, total - count);
  return true;
}

bool UsbModel::CompleteOut(unsigned endpoint, const std::vector<uint8_t>& data, std::string* error) {
  FinishPrimes();
  uint32_t bit = 1u << endpoint;
  auto it = primedTransfers_.find(bit);
  if (it == primedTransfers_.end()) {
    *error = Endpoint(endpoint, false) + " has nothing primed";
    return false;
  }
  uint32_t dtd = it->second.dtd;
  uint32_t total = (bus_.Read32(dtd + 4) >> 16) & 0x7FFF;
  if (data.size() > total) {
    *error = Endpoint(endpoint, false) + " takes " + std::to_string(total) + " bytes, the host sends " +
             std::to_string(data.size());
    return false;
  }
  if (!CopyBuffer(dtd, static_cast<uint32_t>(data.size()), [&](uint32_t address, uint32_t at, uint32_t length) {
        return bus_.write(address, data.data() + at, length);
      })) {
    *error = "USB: " + Endpoint(endpoint, false) + " buffer outside memory";
    return false;
  }
  Finish(endpoint, false, dtd, total - static_cast<uint32_t>(data.size()));
  return true;
}

void UsbModel::SetRomState(uint32_t romQueueHeads) {
  usbmode_ = 2;
  listAddr_ = romQueueHeads;
  deviceAddr_ = 1u << 25;
  address_ = 1;
  usbcmd_ = 0x00080000 | kRun;
  portsc_ = 1u | (1u << 9) | (2u << 26);
}

// The bus reset as the reference manual's device-mode procedure has it: on
// USBSTS.URI the firmware clears ENDPTSETUPSTAT and ENDPTCOMPLETE, waits
// for ENDPTPRIME to read 0 and flushes every endpoint (ENDPTFLUSH), then
// reads PORTSC1.PR: while it is still set the cleanup came in time; once it
// has cleared, the reset is over and the firmware must reset the controller
// (USBCMD.RST) and attach again. Both sides' data toggles go back to DATA0.
void UsbModel::StartBusReset() {
  resetSignalling_ = true;
  resetStartedAt_ = time_ ? time_->seconds : 0;
  cleanupPending_ = true;
  usbsts_ |= kStsUri;
  std::fill(std::begin(deviceToggle_), std::end(deviceToggle_), 0);
  HostResetsToggles();
  idlePolls_ = 0;
}

void UsbModel::CheckBusResetCleanup() {
  if (!cleanupLate_) return;
  cleanupLate_ = false;
  violations_.Add(
      "USB: the bus reset's cleanup (ENDPTFLUSH) came after PORTSC1.PR had cleared and the "
      "controller was not reset (USBCMD.RST) to attach again, as the bus reset procedure requires");
}

void UsbModel::EndBusReset() {
  if (stat_ != 0) violations_.Add("USB: endpoints still primed after a bus reset");
  CheckBusResetCleanup();
  resetSignalling_ = false;
  portsc_ = (portsc_ & ~kPortReset) | 1u | (1u << 9) | (2u << 26);  // connected, high speed
  usbsts_ |= kStsPci;
}

void UsbModel::HostResetsToggle(unsigned endpoint) {
  if (endpoint < 8) hostToggle_[endpoint] = 0;
}

void UsbModel::HostResetsToggles() { std::fill(std::begin(hostToggle_), std::end(hostToggle_), 0); }

void UsbModel::ArmRacingSetup(const SetupPacket& setup) {
  racing_ = setup;
  racingArmed_ = true;
  racingDelivered_ = false;
}

void UsbModel::DeliverSetup(const SetupPacket& setup) {
  CheckBusResetCleanup();
  uint8_t bytes[8] = {setup.type,
                      setup.request,
                      static_cast<uint8_t>(setup.value),
                      static_cast<uint8_t>(setup.value >> 8),
                      static_cast<uint8_t>(setup.index),
                      static_cast<uint8_t>(setup.index >> 8),
                      static_cast<uint8_t>(setup.length),
                      static_cast<uint8_t>(setup.length >> 8)};
  bus_.write(QueueHead(0, false) + 0x28, bytes, 8);
  setupStat_ |= 1;
  usbsts_ |= kStsUi;
  usbcmd_ &= ~kSetupTripwire;  // a new setup packet trips the wire
  endptctrl_[0] &= ~0x00010001u;  // and clears an endpoint 0 stall
  idlePolls_ = 0;
}

}  // namespace talvox::emu
