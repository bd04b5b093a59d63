#include "fake_card.h"

#include <algorithm>
#include <cstring>

#include "device/probe.h"

namespace talvox::test {

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t kSector = 4096;

}  // namespace

std::vector<uint8_t> InputReport(uint8_t id, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> report(kInputReportLength, 0);
  report[0] = id;
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64), report.begin() + 1);
  return report;
}

std::vector<uint8_t> SecurityReport(uint32_t hab) {
  return InputReport(3, {uint8_t(hab >> 24), uint8_t(hab >> 16), uint8_t(hab >> 8), uint8_t(hab)});
}

std::vector<uint8_t> StatusReport(uint32_t status, const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> bytes = {uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16),
                                uint8_t(status >> 24)};
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return InputReport(4, bytes);
}

// ---------------------------------------------------------------------------

TransferOutcome FakeCard::Write(const uint8_t* report, size_t length, int timeoutMs) {
  written.emplace_back(report, report + length);
  TransferOutcome outcome{true, true, length};
  if (!writeOutcomes.empty()) {
    outcome = writeOutcomes.front();
    writeOutcomes.pop_front();
  }
  if (!outcome.completed) {
    clock_->SleepMs(static_cast<uint32_t>(timeoutMs));
    return outcome;  // never delivered
  }
  if (!outcome.immediate) clock_->SleepMs(1);

  if (report[0] == 1) {
    SeenCommand command;
    command.code = static_cast<uint16_t>(report[1] << 8 | report[2]);
    command.address = Be32(report + 3);
    command.format = report[7];
    command.count = Be32(report + 8);
    command.data = Le32(report + 12);
    commands.push_back(command);
    inDataPhase_ = false;
    if (model != Model::None) OnCommand(command);
  } else if (report[0] == 2 && inDataPhase_) {
    const size_t take = std::min<size_t>(pending_.count - data_.size(), length - 1);
    data_.insert(data_.end(), report + 1, report + 1 + take);
    if (data_.size() == pending_.count) {
      inDataPhase_ = false;
      OnDataComplete();
    }
  }
  return outcome;
}

TransferOutcome FakeCard::Read(uint8_t* report, size_t length, int timeoutMs) {
  if (inputs.empty()) {
    clock_->SleepMs(static_cast<uint32_t>(timeoutMs));
    return {false, false, 0};
  }
  ScriptedInput input = std::move(inputs.front());
  inputs.pop_front();
  const size_t size = std::min(length, input.report.size());
  switch (input.arrival) {
    case Arrival::Never:
      clock_->SleepMs(static_cast<uint32_t>(timeoutMs));
      return {false, false, 0};
    case Arrival::Immediate:
    case Arrival::ShortImmediate:
      std::memcpy(report, input.report.data(), size);
      return {true, true, size};
    case Arrival::AfterWait:
    case Arrival::ShortAfterWait:
      clock_->SleepMs(1);
      std::memcpy(report, input.report.data(), size);
      return {true, false, size};
  }
  return {false, false, 0};
}

int FakeCard::CountOf(uint16_t code) const {
  return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                        [code](const SeenCommand& c) { return c.code == code; }));
}

bool FakeCard::Enumerable() {
  if (!present) return false;
  if (model == Model::BootRom && jumped_) {
    // Re-enumerating after the jump.
    if (probesUntilFlashloader < 0) return false;
    if (probes_ < probesUntilFlashloader) {
      ++probes_;
      return false;
    }
    model = Model::Flashloader;
    jumped_ = false;
  }
  return true;
}

void FakeCard::AnswerStatus(uint32_t status, const std::vector<uint8_t>& extra) {
  Answer(SecurityReport(habState));
  Answer(StatusReport(status, extra));
}

void FakeCard::OnCommand(const SeenCommand& command) {
  ++commandsSeen_;
  if (answerCommands >= 0 && commandsSeen_ > answerCommands) return;  // gone
  if (silentCodes.count(command.code) != 0) return;
  if (command.code == kWireReadRegister) {
    auto value = registers.find(command.address);
    if (value != registers.end()) AnswerStatus(value->second);
    else AnswerStatus(model == Model::Flashloader ? 0xA5B60001 : 0x00000001);
    return;
  }
  if (model == Model::BootRom) {
    switch (command.code) {
      case kWireErrorStatus:
        AnswerStatus(errorStatus);
        break;
      case kWireWriteFile:
        pending_ = command;
        data_.clear();
        inDataPhase_ = command.count > 0;
        if (!inDataPhase_) OnDataComplete();
        break;
      case kWireSkipDcdOrRestart:
        AnswerStatus(skipDcdStatus);
        break;
      case kWireJump:
        Answer(SecurityReport(habState));
        jumped_ = true;
        break;
      default:
        break;  // the ROM knows nothing else: no answer
    }
    return;
  }
  const uint32_t sector = command.address / kSector;
  switch (command.code) {
    case kWireReadId:
      AnswerStatus(readIdStatus, {uint8_t(flashId), uint8_t(flashId >> 8)});
      break;
    case kWireReadStatus:
      AnswerStatus(0, {statusRegisters[command.address % 3]});
      break;
    case kWireWriteStatus:
      if (statusWritesTakeEffect && command.address < 2) {
        statusRegisters[command.address] = static_cast<uint8_t>(command.data);
      }
      AnswerStatus(0);
      break;
    case kWireErase:
      if (command.address + kSector <= flash.size()) {
        std::fill_n(flash.begin() + command.address, kSector, 0xFF);
      }
      AnswerStatus(0);
      break;
    case kWireProgram:
      pending_ = command;
      data_.clear();
      inDataPhase_ = true;
      break;
    case kWireRead: {
      Answer(SecurityReport(habState));
      std::vector<uint8_t> bytes(command.count, 0xFF);
      for (uint32_t i = 0; i < command.count && command.address + i < flash.size(); ++i) {
        bytes[i] = flash[command.address + i];
      }
      auto bad = badReads.find(sector);
      if (bad != badReads.end() && bad->second != 0 && !bytes.empty()) {
        bytes[bytes.size() / 2] ^= 0x01;
        if (bad->second > 0) --bad->second;
      }
      for (size_t offset = 0; offset < bytes.size(); offset += 64) {
        std::vector<uint8_t> chunk(bytes.begin() + offset,
                                   bytes.begin() + std::min(bytes.size(), offset + 64));
        Answer(InputReport(4, chunk));
      }
      break;
    }
    case kWireFuse:
      fuses[command.address & 0xFF] |= command.data;
      AnswerStatus(0);
      break;
    case kWireSkipDcdOrRestart:
      restarted = true;
      AnswerStatus(0);
      break;
    default:
      break;
  }
}

void FakeCard::OnDataComplete() {
  if (pending_.code == kWireWriteFile) {
    ramImage = data_;
    AnswerStatus(writeFileStatus);
    return;
  }
  if (pending_.code == kWireProgram) {
    const uint32_t sector = pending_.address / kSector;
    if (pending_.address + kSector <= flash.size()) {
      // NOR programming only clears bits.
      for (uint32_t i = 0; i < kSector; ++i) flash[pending_.address + i] &= data_[i];
    }
    auto status = programStatus.find(sector);
    AnswerStatus(status == programStatus.end() ? 0 : status->second);
  }
}

// ---------------------------------------------------------------------------

bool FakeDevice::GetAttributes(HidAttributes* attributes) {
  *attributes = {kCardVendorId, kCardProductIdA, 0x0001};
  return true;
}

bool FakeDevice::GetCaps(HidCaps* caps) {
  *caps = {static_cast<uint16_t>(kInputReportLength), static_cast<uint16_t>(kOutputReportLength)};
  return true;
}

bool FakeDevice::GetManufacturerString(std::string* text) {
  *text = kCardManufacturer;
  return true;
}

bool FakeDevice::GetProductString(std::string* text) {
  *text = kCardProduct;
  return true;
}

bool FakeLayer::EnumerateHidInterfaces(std::vector<std::string>* paths) {
  paths->clear();
  if (card_->Enumerable()) paths->push_back(kFakePath);
  return true;
}

std::unique_ptr<HidDevice> FakeLayer::OpenHidInterface(const std::string& path) {
  ++card_->opens;
  if (path != kFakePath || card_->openFails || !card_->present) return nullptr;
  return std::make_unique<FakeDevice>(card_);
}

}  // namespace talvox::test
