// The virtual card as a whole: bus presence and re-enumeration, the report
// queue and its timing, the faults, power-on and the card's state. The boot
// ROM is in card_boot_rom.cpp, the flashloader model in card_flashloader_model.cpp.
#include "card/virtual_card.h"
#include "base/byte_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "card/card_commands.h"
#include "card/virtual_card_internal.h"
#include "device/probe.h"
#include "base/text.h"

namespace talvox {

using namespace card_internal;

namespace {

// The flash boot layout: "FCFB" at 0, IVT (header D1 00 20 41) at 0x1000, its
// boot data at 0x1020.
constexpr uint32_t kFlashConfigTag = 0x42464346;
constexpr uint32_t kFlashIvtOffset = 0x1000;
constexpr uint32_t kFlashIvtHeader = 0x412000D1;
constexpr uint32_t kFlashBootDataOffset = 0x1020;

// Save a changed state file at least this often while commands keep coming.
constexpr uint64_t kStateSaveIntervalUs = 1000 * 1000;
constexpr uint32_t kStateSaveChanges = 64;

// A flash whose ID has no known capacity still needs some storage; it gets
// the smallest supported size.
uint32_t StorageCapacity(uint16_t flashId) {
  uint32_t capacity = CardFlashCapacity(flashId);
  return capacity != 0 ? capacity : 64 * 1024;
}

SpiNorPart NorPartFor(const VirtualCardConfig& config) {
  SpiNorPart part;
  if (config.flashPart == CardFlashPart::W25Q256FV) part = W25Q256FVPart();
  // The parts above 16 MB with 12h and 21h (W25Q256JV, W25Q512JV) have no QPI.
  if (config.flashPart == CardFlashPart::ByCapacity && CardFlashCapacity(config.flashId) > (1u << 24)) {
    part.qpi = false;
  }
  part.id = config.flashId;
  part.statusWriteNeedsWriteEnable = config.statusWriteNeedsWriteEnable;
  return part;
}

std::vector<uint8_t> StringDescriptor(const std::string& text, uint16_t length) {
  std::vector<uint8_t> descriptor{0, 3};
  for (char c : text) {  // the firmware's strings are ASCII
    descriptor.push_back(static_cast<uint8_t>(c));
    descriptor.push_back(0);
  }
  descriptor[0] = static_cast<uint8_t>(descriptor.size());
  if (descriptor.size() > length) descriptor.resize(length);
  return descriptor;
}

}  // namespace

VirtualCard::VirtualCard(VirtualCardConfig config, Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      timing_(CardTimingFor(config_.timing)),
      nor_(StorageCapacity(config_.flashId), NorPartFor(config_)),
      flash_(nor_.memory()),
      ram_(kCardRamSize, 0x00),
      statusRegisters_(nor_.statusRegisters()),
      faultFired_(config_.faults.size(), false) {
  std::memcpy(statusRegisters_, config_.statusRegisters, 3);
  // A stuck cell at the start of a sector: no erase sets it again, so every
  // program of that sector fails its read-back.
  // A worn cell reads 0 from the start, not only after the next erase.
  for (const CardFault& fault : config_.faults) {
    if (fault.kind != CardFaultKind::StuckBits) continue;
    uint32_t cell = fault.address & ~(kCardSectorSize - 1);
    nor_.AddStuckByte(cell);
    const uint8_t zero = 0;
    nor_.memory().Write(cell, &zero, 1);
  }
  BurnUidIfBlankLocked();
  PowerOnLocked();
}

void VirtualCard::BurnUidIfBlankLocked() {
  if (fuses_[kCardUidFuseWord0] != 0 || fuses_[kCardUidFuseWord1] != 0) return;
  // FNV-1a over the port: the same card gets the same ID in every run.
  uint64_t hash = 0xCBF29CE484222325u;
  for (unsigned char c : port()) hash = (hash ^ c) * 0x100000001B3u;
  fuses_[kCardUidFuseWord0] = static_cast<uint32_t>(hash) | 1;  // never all zero
  fuses_[kCardUidFuseWord1] = static_cast<uint32_t>(hash >> 32);
}

VirtualCard::~VirtualCard() {
  std::string error;
  FlushState(&error);
}

// ---- Bus ----------------------------------------------------------------------------

void VirtualCard::PowerOnLocked() {
  cpu_.reset();
  nor_.PowerOn();  // the flash loses its volatile modes with the power
  eraseHeld_ = false;
  queue_.clear();
  parting_.clear();
  stream_ = FlashStream{};
  dataPhase_ = DataPhase{};
  ram_.Clear();
  ramWrittenEnd_ = 0;
  romLastError_ = kCardRomNoError;
  ++generation_;
  gone_ = false;
  switch (config_.startMode) {
    case CardStartMode::PowerOn:
      mode_ = IsFlashBootableLocked() ? CardMode::Running : CardMode::BootRom;
      break;
    case CardStartMode::Running: mode_ = CardMode::Running; break;
    case CardStartMode::BootRom: mode_ = CardMode::BootRom; break;
    case CardStartMode::Flashloader: mode_ = CardMode::Flashloader; break;
  }
}

void VirtualCard::UpdateBusLocked() {
  if (mode_ != CardMode::Absent || gone_ || clock_.NowUs() < returnAtUs_) return;
  mode_ = returnMode_;
  queue_.clear();
  Log(std::string("on the bus as ") + CardModeName(mode_));
}

void VirtualCard::LeaveBusLocked(CardMode next, bool forever) {
  // What was sent before leaving stays readable for the handle that had it.
  parting_ = std::move(queue_);
  queue_.clear();
  partingGeneration_ = generation_;
  stream_ = FlashStream{};
  dataPhase_ = DataPhase{};
  ++generation_;
  mode_ = CardMode::Absent;
  returnMode_ = next;
  gone_ = forever;
  returnAtUs_ = clock_.NowUs() + uint64_t{config_.reenumerateMs} * 1000;
  ++counters_.busDepartures;
  // The loader's memory of a held erase goes with it: the sector keeps what
  // it held.
  eraseHeld_ = false;
  if (next != CardMode::Flashloader) {
    cpu_.reset();
    // A reset: RAM is lost (the flashloader runs from it, so a jump keeps it).
    ram_.Clear();
    ramWrittenEnd_ = 0;
    romLastError_ = kCardRomNoError;
  }
  Log(forever ? std::string("left the bus for good")
              : std::string("left the bus; back as ") + CardModeName(next) + " in " +
                    std::to_string(config_.reenumerateMs) + " ms");
  if (dirty_) {
    std::string error;
    if (!SaveStateLocked(&error)) Log("state not saved: " + error);
  }
}

CardMode VirtualCard::mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  return mode_;
}

bool VirtualCard::IsHidPresent() {
  CardMode current = mode();
  return current == CardMode::BootRom || current == CardMode::Flashloader;
}

uint64_t VirtualCard::busGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  return generation_;
}

uint64_t VirtualCard::UsUntilReturn() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  if (mode_ != CardMode::Absent || gone_) return 0;
  return returnAtUs_ - clock_.NowUs();
}

void VirtualCard::PowerCycle() {
  std::lock_guard<std::mutex> lock(mutex_);
  CardStartMode configured = config_.startMode;
  config_.startMode = CardStartMode::PowerOn;
  PowerOnLocked();
  config_.startMode = configured;
  Log(std::string("power cycle: on the bus as ") + CardModeName(mode_));
}

void VirtualCard::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  LeaveBusLocked(CardMode::Absent, true);
}

// ---- Host side ----------------------------------------------------------------------

HidAttributes VirtualCard::hidAttributes() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cpu_) return cpu_->attributes();  // what the running firmware enumerated with
  }
  HidAttributes attributes;
  attributes.vendorId = kCardVendorId;
  attributes.productId = config_.hidProductId;
  attributes.versionNumber = config_.hidRelease;
  return attributes;
}

std::string VirtualCard::manufacturerString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cpu_ ? cpu_->manufacturer() : kCardManufacturer;
}

std::string VirtualCard::productString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cpu_ ? cpu_->product() : kCardProduct;
}

HidCaps VirtualCard::hidCaps() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cpu_) return cpu_->caps();
  }
  HidCaps caps;
  caps.inputReportByteLength = static_cast<uint16_t>(kInputReportLength);
  caps.outputReportByteLength = static_cast<uint16_t>(kOutputReportLength);
  return caps;
}

void VirtualCard::OnHandleOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  stream_ = FlashStream{};
}

bool VirtualCard::ReceiveOutputReport(uint64_t generation, const uint8_t* report, size_t length) {
  uint64_t owed = 0;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateBusLocked();
    if (generation == generation_ &&
        (mode_ == CardMode::BootRom || mode_ == CardMode::Flashloader) && length >= 1) {
      accepted = true;
      ++counters_.outputReports;
      ChargeLocked(ReportCostUs(length));
      if (report[0] == 1) {
        HandleCommandLocked(report, length);
      } else if (report[0] == 2) {
        HandleDataLocked(report, length);
      }
      // Other report ids do not exist on this interface; the card ignores them.
    }
    owed = TakeOwedLocked(false);
  }
  PayOwed(owed);
  return accepted;
}

bool VirtualCard::NextInputReport(uint64_t generation, std::vector<uint8_t>* report) {
  uint64_t owed = 0;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateBusLocked();
    if (generation == partingGeneration_ && !parting_.empty()) {
      taken = TakeReportLocked(&parting_, false, report);
    } else if (generation == generation_ &&
               (mode_ == CardMode::BootRom || mode_ == CardMode::Flashloader)) {
      taken = TakeReportLocked(&queue_, true, report);
    }
    // Once the answer is complete the host waits for the card whatever it
    // does next, so the rest of the owed time is paid now.
    const bool answered = !(generation == partingGeneration_ && !parting_.empty()) &&
                          !(generation == generation_ && (!queue_.empty() || stream_.active));
    owed = TakeOwedLocked(answered);
  }
  PayOwed(owed);
  return taken;
}

bool VirtualCard::HasInputFor(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  if (generation == partingGeneration_ && !parting_.empty()) return true;
  if (generation == generation_ && cpu_ && mode_ == CardMode::Flashloader) {
    return cpu_->HasInputReport();
  }
  return generation == generation_ && (!queue_.empty() || stream_.active);
}

bool VirtualCard::TakeReportLocked(std::deque<PendingReport>* queue, bool stream,
                                   std::vector<uint8_t>* out) {
  PendingReport next;
  if (stream && cpu_ && mode_ == CardMode::Flashloader) {
    // The emulated flashloader's answer, taken from its interrupt endpoint.
    bool taken = cpu_->TakeInputReport(&next.bytes);
    if (!taken) {
      if (!cpu_->failure().empty()) Log("emulated flashloader: " + cpu_->failure());
      AfterCpuLocked();
      return false;
    }
    next.role = !next.bytes.empty() && next.bytes[0] == 3 ? Role::Hab : Role::Status;
    next.command = currentCommand_;
    next.occurrence = currentOccurrence_;
    ChargeCpuLocked();
    AfterCpuLocked();
  } else if (!queue->empty()) {
    next = std::move(queue->front());
    queue->pop_front();
  } else if (stream && stream_.active) {
    // READ_FLASH answers are made as they are read, so that a long read costs
    // no memory up front.
    uint32_t chunk = std::min<uint32_t>(stream_.remaining, 64);
    uint8_t data[64] = {};
    uint32_t capacity = flash_.size();
    // The flash's address counter wraps at the end of the array.
    uint32_t first = std::min(chunk, capacity - stream_.address);
    flash_.Read(stream_.address, data, first);
    CorruptForFaultsLocked(stream_.address, data, first);
    if (first < chunk) {
      flash_.Read(0, data + first, chunk - first);
      CorruptForFaultsLocked(0, data + first, chunk - first);
    }
    stream_.address = (stream_.address + chunk) % capacity;
    stream_.remaining -= chunk;
    next.bytes.assign(kInputReportLength, 0);
    next.bytes[0] = 4;
    std::memcpy(next.bytes.data() + 1, data, chunk);
    next.role = Role::Data;
    next.command = stream_.command;
    next.occurrence = stream_.occurrence;
    if (stream_.remaining == 0) stream_.active = false;
  } else {
    return false;
  }
  ++counters_.inputReports;
  ChargeLocked(ReportCostUs(kInputReportLength));
  if (!ApplyFaultsLocked(&next)) {
    ++counters_.lostReports;
    return false;
  }
  *out = std::move(next.bytes);
  return true;
}

namespace {

// Bytes 1-4 of a report, as far as the report reaches: a short one (a fault
// before this one, or the emulated flashloader's own) keeps its length.
void PutWord(std::vector<uint8_t>* report, uint32_t value) {
  uint8_t raw[4];
  PutLe32(raw, value);
  for (size_t i = 0; i < 4 && i + 1 < report->size(); ++i) (*report)[i + 1] = raw[i];
}

}  // namespace

bool VirtualCard::ApplyFaultsLocked(PendingReport* report) {
  for (size_t i = 0; i < config_.faults.size(); ++i) {
    const CardFault& fault = config_.faults[i];
    switch (fault.kind) {
      case CardFaultKind::BadSector:
      case CardFaultKind::StuckBits:
      case CardFaultKind::NoFlashloader:
        continue;  // not about reports
      case CardFaultKind::HabClosed:
        if (report->role != Role::Hab) continue;
        break;
      case CardFaultKind::WrongAck:
        if (report->role != Role::Ack) continue;
        break;
      default:
        break;
    }
    switch (fault.trigger) {
      case CardFaultTrigger::Always:
        break;
      case CardFaultTrigger::AtReport:
        if (faultFired_[i] || counters_.inputReports < fault.report) continue;
        faultFired_[i] = true;
        break;
      case CardFaultTrigger::OnCommand:
        if (report->command != fault.command ||
            (fault.occurrence != 0 && report->occurrence != fault.occurrence)) {
          continue;
        }
        break;
    }
    switch (fault.kind) {
      case CardFaultKind::NoAnswer:
        // The rest of this answer is lost with it.
        queue_.clear();
        parting_.clear();
        stream_ = FlashStream{};
        Log("fault " + FormatCardFault(fault) + ": report " +
            std::to_string(counters_.inputReports) + " never comes");
        return false;
      case CardFaultKind::Unplug:
        Log("fault " + FormatCardFault(fault) + ": unplugged at report " +
            std::to_string(counters_.inputReports));
        parting_.clear();
        LeaveBusLocked(CardMode::Absent, true);
        parting_.clear();
        return false;
      case CardFaultKind::ShortReport:
        if (!report->bytes.empty()) report->bytes.pop_back();
        break;
      case CardFaultKind::WrongReportId:
        if (!report->bytes.empty()) report->bytes[0] = report->bytes[0] == 3 ? 4 : 3;
        break;
      case CardFaultKind::HabClosed:
        PutWord(&report->bytes, kCardHabClosed);
        break;
      case CardFaultKind::WrongAck:
        PutWord(&report->bytes, 0);
        break;
      default:
        break;
    }
  }
  return true;
}

void VirtualCard::CorruptForFaultsLocked(uint32_t address, uint8_t* data, size_t length) {
  for (const CardFault& fault : config_.faults) {
    if (fault.kind != CardFaultKind::BadSector) continue;
    uint32_t sector = fault.address & ~(kCardSectorSize - 1);
    auto programs = counters_.sectorPrograms.find(sector);
    uint32_t attempts = programs == counters_.sectorPrograms.end() ? 0 : programs->second;
    bool corrupt = attempts >= 1 && (fault.attempt == 0 || attempts < fault.attempt);
    if (corrupt && sector >= address && sector - address < length) data[sector - address] ^= 0x01;
  }
}

// ---- Commands -------------------------------------------------------------------------

void VirtualCard::HandleCommandLocked(const uint8_t* report, size_t length) {
  if (length < 17) return;  // not a whole command block
  CardCommandRecord command;
  command.mode = mode_;
  command.code = static_cast<uint16_t>(report[1] | report[2] << 8);
  command.address = GetBe32(report + 3);
  command.format = report[7];
  command.count = GetBe32(report + 8);
  command.data = GetLe32(report + 12);
  counters_.commands.push_back(command);
  currentCommand_ = command.code;
  currentOccurrence_ = ++commandOccurrences_[command.code];
  // A new command ends an unfinished data phase and an unfinished flash read.
  dataPhase_ = DataPhase{};
  stream_ = FlashStream{};
  Log(std::string(CardModeName(mode_)) + " command " + Hex(command.code, 4) + " address " +
      Hex(command.address, 8) + " count " + std::to_string(command.count) + " data " +
      Hex(command.data, 8));
  if (cpu_ && mode_ == CardMode::Flashloader) {
    ForwardToCpuLocked(report, length);
    return;
  }
  if (mode_ == CardMode::BootRom) {
    HandleRomCommandLocked(command);
  } else {
    HandleLoaderCommandLocked(command);
  }
  if (dirty_ && !config_.stateFile.empty() &&
      (changesSinceSave_ >= kStateSaveChanges ||
       clock_.NowUs() - lastSaveUs_ >= kStateSaveIntervalUs)) {
    std::string error;
    if (!SaveStateLocked(&error)) Log("state not saved: " + error);
  }
}

void VirtualCard::HandleDataLocked(const uint8_t* report, size_t length) {
  if (cpu_ && mode_ == CardMode::Flashloader) {
    ForwardToCpuLocked(report, length);
    return;
  }
  if (!dataPhase_.active) return;  // data nobody asked for
  // The data count bounds what is taken: a short last chunk repeats old bytes
  // behind it, which are ignored.
  size_t wanted = dataPhase_.count - dataPhase_.data.size();
  size_t take = std::min(wanted, length - 1);
  dataPhase_.data.insert(dataPhase_.data.end(), report + 1, report + 1 + take);
  if (dataPhase_.data.size() == dataPhase_.count) FinishDataPhaseLocked();
}

std::optional<CardFlashloaderCpu::ControlOutcome> VirtualCard::EmulatedControl(
    uint64_t generation, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
    uint16_t length, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  if (!cpu_ || mode_ != CardMode::Flashloader || generation != generation_) return std::nullopt;
  auto outcome = cpu_->Control(requestType, request, value, index, length, out, in);
  if (outcome == CardFlashloaderCpu::ControlOutcome::Failed) {
    Log("emulated flashloader failed a control request: " + cpu_->failure());
  }
  AfterCpuLocked();
  return outcome;
}

void VirtualCard::ForwardToCpuLocked(const uint8_t* report, size_t length) {
  if (!cpu_->SendOutputReport(report, length)) {
    Log("emulated flashloader did not take the report: " + cpu_->failure());
  }
  ChargeCpuLocked();
  // Flash and fuses may have changed under the firmware's hands.
  MarkDirtyLocked(false);
  AfterCpuLocked();
}

// The firmware reset the chip: it boots from its flash when it can, else the
// boot ROM takes over, as after the model's RESTART.
void VirtualCard::AfterCpuLocked() {
  if (!cpu_ || !cpu_->ResetRequested()) return;
  Log("emulated flashloader reset the chip");
  MarkDirtyLocked(true);
  CardMode next = IsFlashBootableLocked() ? CardMode::Running : CardMode::BootRom;
  LeaveBusLocked(next, false);
}

void VirtualCard::BeginDataPhaseLocked(const CardCommandRecord& command) {
  dataPhase_.active = true;
  dataPhase_.command = command.code;
  dataPhase_.address = command.address;
  dataPhase_.count = command.count;
  dataPhase_.data.reserve(command.count);
}

void VirtualCard::FinishDataPhaseLocked() {
  DataPhase phase = std::move(dataPhase_);
  dataPhase_ = DataPhase{};
  if (phase.command == kWriteFile) {
    ram_.Write(phase.address - kCardRamBase, phase.data.data(), phase.data.size());
    ramWrittenEnd_ = std::max(ramWrittenEnd_, phase.address + phase.count);
    QueueHabLocked();
    QueueStatusLocked(kCardWriteFileComplete, Role::Ack);
  } else {
    ProgramFlashLocked(phase.address, phase.data.data(), phase.count);
  }
}

// The emulated chip's own time since the last charge (its code, its flash's
// busy time), when the timing model is on.
void VirtualCard::ChargeCpuLocked() {
  if (!cpu_ || timing_.packetBytes == 0) return;
  double seconds = cpu_->modeledSeconds();
  uint64_t us = seconds > cpuChargedSeconds_
                    ? static_cast<uint64_t>((seconds - cpuChargedSeconds_) * 1e6)
                    : 0;
  ChargeLocked(us);
  cpuChargedSeconds_ += us / 1e6;  // the fraction left waits for the next charge
}

bool VirtualCard::IsFlashBootableLocked() {
  if (flash_.size() < 2 * kCardSectorSize) return false;
  uint8_t tag[4];
  uint8_t ivt[44];
  flash_.Read(0, tag, 4);
  flash_.Read(kFlashIvtOffset, ivt, sizeof ivt);
  return GetLe32(tag) == kFlashConfigTag && GetLe32(ivt) == kFlashIvtHeader &&
         GetLe32(ivt + 16) == kFlashBootDataOffset && GetLe32(ivt + 20) == kFlashIvtOffset &&
         (fuses_[kCardBootFuseWord] & kCardBootFuseBit) != 0;
}

// ---- Answers ----------------------------------------------------------------------------

void VirtualCard::QueueHabLocked() {
  PendingReport report;
  // Each sends report 3 at the length its report descriptor gives it: the boot
  // ROM's is its four HAB bytes, our flashloader's a whole 64 like report 4.
  // The host's stack makes either 65 bytes for the reader (PadInputReport).
  report.bytes.assign(mode_ == CardMode::BootRom ? kCardRomSecurityReportLength
                                                 : kInputReportLength,
                      0);
  report.bytes[0] = 3;
  report.bytes[1] = 0x56;
  report.bytes[2] = 0x78;
  report.bytes[3] = 0x78;
  report.bytes[4] = 0x56;
  report.role = Role::Hab;
  report.command = currentCommand_;
  report.occurrence = currentOccurrence_;
  queue_.push_back(std::move(report));
}

void VirtualCard::QueueStatusLocked(uint32_t status, Role role, const uint8_t* extra,
                                    size_t extraLength) {
  PendingReport report;
  report.bytes.assign(kInputReportLength, 0);
  report.bytes[0] = 4;
  PutLe32(&report.bytes[1], status);
  if (extra) std::memcpy(&report.bytes[5], extra, std::min<size_t>(extraLength, 60));
  report.role = role;
  report.command = currentCommand_;
  report.occurrence = currentOccurrence_;
  queue_.push_back(std::move(report));
}

void VirtualCard::QueueDataLocked(const uint8_t* data, size_t length) {
  PendingReport report;
  report.bytes.assign(kInputReportLength, 0);
  report.bytes[0] = 4;
  std::memcpy(&report.bytes[1], data, std::min<size_t>(length, 64));
  report.role = Role::Data;
  report.command = currentCommand_;
  report.occurrence = currentOccurrence_;
  queue_.push_back(std::move(report));
}

// READ_REGISTER: `count` values of the access width (format 8, 16 or 32
// bits), 64 bytes per report. Only the mode register, RAM and, for the boot
// ROM, the fuse shadows read as something; other addresses read 0 (our
// flashloader reads nothing but the mode register).
void VirtualCard::QueueRegisterReadLocked(const CardCommandRecord& command, uint32_t markValue) {
  uint32_t width = command.format == 8 ? 1 : command.format == 16 ? 2 : 4;
  // One report answers the tool's single read; a long read is capped at what
  // a register block can be.
  uint64_t total = std::min<uint64_t>(uint64_t{std::max<uint32_t>(command.count, 1)} * width, 4096);
  std::vector<uint8_t> bytes(static_cast<size_t>(total), 0);
  for (uint32_t offset = 0; offset < total; offset += 4) {
    uint64_t at = uint64_t{command.address} + offset;
    uint32_t value = 0;
    if (at == kCardModeRegister) {
      value = kCardModeRegisterValue | markValue;
    } else if (mode_ == CardMode::BootRom && at >= kCardFuseShadowBase &&
               at < kCardFuseShadowBase + 0x10 * uint64_t{kCardFuseWords} && at % 0x10 == 0) {
      value = fuses_[(at - kCardFuseShadowBase) / 0x10];
    } else if (at >= kCardRamBase && at + 4 <= uint64_t{kCardRamBase} + kCardRamSize) {
      uint8_t raw[4];
      ram_.Read(static_cast<uint32_t>(at - kCardRamBase), raw, 4);
      value = GetLe32(raw);
    }
    uint8_t raw[4];
    PutLe32(raw, value);
    std::memcpy(bytes.data() + offset, raw, std::min<uint64_t>(4, total - offset));
  }
  QueueHabLocked();
  for (size_t offset = 0; offset < bytes.size(); offset += 64) {
    QueueDataLocked(bytes.data() + offset, std::min<size_t>(64, bytes.size() - offset));
  }
}

// ---- Control requests to the running firmware ---------------------------------------------

VirtualCard::ControlOutcome VirtualCard::GetStringDescriptor(uint8_t index, uint16_t language,
                                                              uint16_t length,
                                                              std::vector<uint8_t>* descriptor) {
  (void)language;
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateBusLocked();
  if (mode_ != CardMode::Running) return ControlOutcome::NotPresent;
  descriptor->clear();
  if (index == kModeSwitchStringIndex) {
    Log("string descriptor 0xD9: rebooting into the boot ROM");
    LeaveBusLocked(CardMode::BootRom, false);
    return ControlOutcome::ModeSwitch;
  }
  if (index == 0) {
    *descriptor = {4, 3, 0x09, 0x04};  // one language: US English
    if (descriptor->size() > length) descriptor->resize(length);
  } else if (index == config_.productStringIndex) {
    *descriptor = StringDescriptor("TALVOX USB Audio", length);
  } else if (index == 1) {
    *descriptor = StringDescriptor("Kestrova", length);
  } else {
    return ControlOutcome::Stalled;
  }
  return ControlOutcome::Answered;
}

// ---- Inspection ---------------------------------------------------------------------------

std::vector<uint8_t> VirtualCard::ReadFlash(uint32_t address, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> bytes(length);
  flash_.Read(address, bytes.data(), length);
  return bytes;
}

std::vector<uint8_t> VirtualCard::ReadSector(uint32_t sectorIndex) {
  return ReadFlash(sectorIndex * kCardSectorSize, kCardSectorSize);
}

void VirtualCard::WriteFlash(uint32_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  flash_.Write(address, data.data(), data.size());
  MarkDirtyLocked(false);
}

size_t VirtualCard::AllocatedFlashSectors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.AllocatedBlocks();
}

std::vector<uint8_t> VirtualCard::ReadRam(uint32_t address, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> bytes(length, 0);
  if (address >= kCardRamBase) ram_.Read(address - kCardRamBase, bytes.data(), length);
  return bytes;
}

uint32_t VirtualCard::Fuse(uint32_t word) {
  std::lock_guard<std::mutex> lock(mutex_);
  return word < kCardFuseWords ? fuses_[word] : 0;
}

void VirtualCard::SetFuse(uint32_t word, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (word >= kCardFuseWords) return;
  fuses_[word] |= value;
  MarkDirtyLocked(false);
}

uint8_t VirtualCard::StatusRegister(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index >= 0 && index < 3 ? statusRegisters_[index] : 0;
}

void VirtualCard::SetStatusRegister(int index, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= 3) return;
  statusRegisters_[index] = value;
  MarkDirtyLocked(false);
}

bool VirtualCard::IsFlashBootable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsFlashBootableLocked();
}

SpiNorFlash::Counters VirtualCard::flashCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nor_.counters();
}

CardCounters VirtualCard::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

uint64_t VirtualCard::modeledDeviceUs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return modeledUs_;
}

void VirtualCard::SetEventLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

// ---- Internals ----------------------------------------------------------------------------

void VirtualCard::ChargeLocked(uint64_t us) {
  modeledUs_ += us;
  owedUs_ += us;
}

uint64_t VirtualCard::ReportCostUs(size_t length) const {
  if (timing_.packetBytes == 0) return 0;
  uint64_t packets = (length + timing_.packetBytes - 1) / timing_.packetBytes;
  return packets * timing_.intervalUs;
}

// The timing model's time is slept in batches rather than report by report: a
// sleep lasts tens of microseconds longer than asked, which over the thousands
// of 125 us reports of an update would add a tenth to the modeled time. Owed
// time is paid once it reaches kSleepBatchUs or when the answer is complete,
// and a sleep that ran long is paid back from the next one, so the wall time
// tracks the model.
uint64_t VirtualCard::TakeOwedLocked(bool answerComplete) {
  constexpr uint64_t kSleepBatchUs = 2000;
  if (owedUs_ == 0 || (owedUs_ < kSleepBatchUs && !answerComplete)) return 0;
  const uint64_t owed = std::exchange(owedUs_, 0);
  const uint64_t credit = std::min(owed, oversleptUs_);
  oversleptUs_ -= credit;
  return owed - credit;
}

void VirtualCard::PayOwed(uint64_t us) {
  if (us == 0) return;
  const uint64_t start = clock_.NowUs();
  clock_.SleepUs(us);
  const uint64_t slept = clock_.NowUs() - start;
  if (slept > us) {
    std::lock_guard<std::mutex> lock(mutex_);
    oversleptUs_ += slept - us;
  }
}

void VirtualCard::Log(const std::string& line) {
  if (log_) log_(config_.name + ": " + line);
}

void VirtualCard::MarkDirtyLocked(bool saveNow) {
  dirty_ = true;
  ++changesSinceSave_;
  if (saveNow && !config_.stateFile.empty()) {
    std::string error;
    if (!SaveStateLocked(&error)) Log("state not saved: " + error);
  }
}

}  // namespace talvox
