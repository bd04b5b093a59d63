// FlexSPI: IP commands run the LUT sequence they name against the SPI NOR
// model, each instruction on the pads its NUM_PADS field gives, with the RX
// and TX FIFOs and their watermark flags, and take the time their serial
// frame takes.
#include <algorithm>
#include <cstdio>

#include "card/emulator/chip_models.h"
#include "base/text.h"

namespace talvox::emu {
namespace {

constexpr uint32_t kMcr0 = 0x00, kIntr = 0x14, kLutKey = 0x18, kLutCr = 0x1C;
constexpr uint32_t kFlashA1Cr0 = 0x60, kIpcr0 = 0xA0, kIpcr1 = 0xA4, kIpcmd = 0xB0;
constexpr uint32_t kIpRxFcr = 0xB8, kIpTxFcr = 0xBC, kSts0 = 0xE0, kIpRxFsts = 0xF0, kIpTxFsts = 0xF4;
constexpr uint32_t kRfdr = 0x100, kTfdr = 0x180, kLut = 0x200;
constexpr uint32_t kFifoBytes = 128;
constexpr uint32_t kLutKeyValue = 0x5AF05AF0;

constexpr uint32_t kArdfen = 1u << 6, kAtdfen = 1u << 7;
constexpr uint32_t kDone = 1u << 0, kGrantError = 1u << 1, kCmdError = 1u << 3;
constexpr uint32_t kRxWatermark = 1u << 5, kTxWatermark = 1u << 6;

std::string PadName(unsigned pad) {
  char text[24];
  std::snprintf(text, sizeof text, "GPIO_SD_B1_%02u", pad);
  return text;
}

}  // namespace

FlexspiModel::FlexspiModel(Violations& violations, SpiNorFlash& nor, const ClockModel& clock,
                           const IomuxModel& iomux, Timebase& time)
    : violations_(violations), nor_(nor), clock_(clock), iomux_(iomux), time_(time) {
  for (size_t i = 0; i < kResetValueCount; ++i) {
    if (kResetValues[i].block == Block::Flexspi) {
      regs_[kResetValues[i].offset / 4] = kResetValues[i].value;
    }
  }
  lutLocked_ = (regs_[kLutCr / 4] & 1) != 0;
}

void FlexspiModel::CheckClock(const char* what) {
  if (!clock_.FlexspiClockOn()) violations_.Add(std::string("FlexSPI: ") + what + " with its clock gate off");
}

uint32_t FlexspiModel::Intr() const {
  uint32_t value = 0;
  if (done_) value |= kDone;
  if (grantError_) value |= kGrantError;
  if (error_) value |= kCmdError;
  if (std::min<size_t>(rx_.size(), kFifoBytes) >= RxWatermark()) value |= kRxWatermark;
  if (kFifoBytes - std::min<size_t>(tx_.size(), kFifoBytes) >= TxWatermark()) value |= kTxWatermark;
  return value;
}

uint32_t FlexspiModel::Read(uint32_t offset) {
  CheckClock("read");
  if (offset == kIntr) return Intr();
  if (offset == kSts0) return busy_ ? 0 : 3;  // SEQIDLE | ARBIDLE
  if (offset == kIpRxFsts) return static_cast<uint32_t>((std::min<size_t>(rx_.size(), kFifoBytes) + 7) / 8);
  if (offset == kIpTxFsts) return static_cast<uint32_t>((tx_.size() + 7) / 8);
  if (offset == kLutCr) return lutLocked_ ? 1 : 2;
  if (offset >= kRfdr && offset < kTfdr) {
    // ARDFEN hands the RX FIFO to the AHB bus: IP reads give zero, no error.
    if (regs_[kMcr0 / 4] & kArdfen) {
      violations_.Add(
          "FlexSPI: RFDR read while MCR0.ARDFEN routes the RX FIFO to the AHB bus (reads 0)");
      return 0;
    }
    uint32_t at = offset - kRfdr;
    size_t fill = (std::min<size_t>(rx_.size(), kFifoBytes) + 7) / 8 * 8;
    if (at + 4 > fill) {
      violations_.Add("FlexSPI: RFDR read beyond the RX FIFO fill level");
      return 0;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t b = at + i < rx_.size() ? rx_[at + i] : 0;
      value |= uint32_t{b} << (8 * i);
    }
    return value;
  }
  if (offset < sizeof regs_) return regs_[offset / 4];
  return 0;
}

void FlexspiModel::Write(uint32_t offset, uint32_t value) {
  CheckClock("written");
  switch (offset) {
    case kMcr0:
      regs_[0] = value & ~1u;
      if (value & 1) {  // SWRESET: state machines and FIFOs, not the configuration
        rx_.clear();
        tx_.clear();
        busy_ = done_ = error_ = grantError_ = false;
      }
      return;
    case kIntr:
      if (value & kDone) done_ = false;
      if (value & kGrantError) grantError_ = false;
      if (value & kCmdError) error_ = false;
      if (value & kRxWatermark) {  // pop one watermark
        if (std::min<size_t>(rx_.size(), kFifoBytes) < RxWatermark()) {
          violations_.Add("FlexSPI: IPRXWA popped with less than a watermark in the RX FIFO");
        }
        for (uint32_t i = 0; i < RxWatermark() && !rx_.empty(); ++i) rx_.pop_front();
        if (!busy_ && regs_[kIpcmd / 4] && rx_.size() <= kFifoBytes) done_ = true;
      }
      if (value & kTxWatermark) {  // push one watermark from TFDR
        if (tx_.size() + TxWatermark() > kFifoBytes) {
          violations_.Add("FlexSPI: IPTXWE pushed into a full TX FIFO");
        } else {
          for (uint32_t i = 0; i < TxWatermark(); ++i) {
            tx_.push_back(static_cast<uint8_t>(regs_[(kTfdr + (i & ~3u)) / 4] >> (8 * (i & 3))));
          }
        }
        // A running write command drains the FIFO onto the wire as it goes.
        if (busy_) {
          streamed_.insert(streamed_.end(), tx_.begin(), tx_.end());
          tx_.clear();
          if (streamed_.size() >= (regs_[kIpcr1 / 4] & 0xFFFF)) Execute();
        }
      }
      return;
    case kLutKey:
      keyWritten_ = value == kLutKeyValue;
      return;
    case kLutCr:
      if (!keyWritten_) {
        violations_.Add("FlexSPI: LUTCR written without the LUT key");
      } else if ((value & 3) == 1) {
        lutLocked_ = true;
      } else if ((value & 3) == 2) {
        lutLocked_ = false;
      } else {
        violations_.Add("FlexSPI: LUTCR must set exactly one of LOCK and UNLOCK");
      }
      keyWritten_ = false;
      return;
    case kIpcmd:
      if (value & 1) Trigger();
      return;
    case kIpRxFcr:
      if (value & 1) rx_.clear();
      regs_[offset / 4] = value & ~1u;
      return;
    case kIpTxFcr:
      if (value & 1) tx_.clear();
      regs_[offset / 4] = value & ~1u;
      return;
    default:
      break;
  }
  if (offset >= kTfdr && offset < kLut && (regs_[kMcr0 / 4] & kAtdfen)) {
    // ATDFEN hands the TX FIFO to the AHB bus: IP writes are ignored.
    violations_.Add(
        "FlexSPI: TFDR written while MCR0.ATDFEN routes the TX FIFO to the AHB bus (write "
        "ignored)");
    return;
  }
  if (offset >= kLut && offset < kLut + 0x100) {
    if (lutLocked_) {
      violations_.Add("FlexSPI: LUT written while locked (the write is lost)");
      return;
    }
  }
  if (offset < sizeof regs_) regs_[offset / 4] = value;
}

void FlexspiModel::Trigger() {
  if (regs_[kMcr0 / 4] & 2) {
    violations_.Add("FlexSPI: IP command triggered with the module disabled (MCR0.MDIS)");
    error_ = true;
    return;
  }
  if (busy_) {
    violations_.Add("FlexSPI: IP command triggered while another one runs");
    grantError_ = true;
    return;
  }
  std::string clockProblem = clock_.FlexspiClockProblem();
  if (!clockProblem.empty()) {
    // No serial root clock: the sequence never starts and never finishes.
    violations_.Add("FlexSPI: IP command while its clock source " + clockProblem);
    return;
  }
  for (unsigned pad = 6; pad <= 11; ++pad) {
    if ((iomux_.Mux(pad) & 7) != 1) {
      violations_.Add("FlexSPI: IP command with " + PadName(pad) +
                      " not muxed to FlexSPI A (SW_MUX_CTL " + Hex(iomux_.Mux(pad), 8) +
                      ", want ALT1)");
    }
  }
  uint32_t ipcr1 = regs_[kIpcr1 / 4];
  if ((ipcr1 >> 24) & 7) violations_.Add("FlexSPI: ISEQNUM other than 0 is not modelled");
  uint64_t a1Size = uint64_t{regs_[kFlashA1Cr0 / 4] & 0x7FFFFF} * 1024;
  if (regs_[kIpcr0 / 4] >= a1Size) {
    violations_.Add("FlexSPI: IP command address " + Hex(regs_[kIpcr0 / 4]) +
                    " outside flash A1 (FLSHA1CR0)");
    error_ = true;
    return;
  }
  // A write sequence waits for its data in the TX FIFO.
  uint32_t seq = (ipcr1 >> 16) & 0xF;
  bool writes = false;
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t word = regs_[(kLut + 16 * seq + 4 * (i / 2)) / 4];
    uint32_t instr = (i & 1) ? word >> 16 : word & 0xFFFF;
    if ((instr >> 10) == 0) break;
    if ((instr >> 10) == 0x08) writes = true;
  }
  regs_[kIpcmd / 4] = 1;
  streamed_.assign(tx_.begin(), tx_.end());
  tx_.clear();
  if (writes && streamed_.size() < (ipcr1 & 0xFFFF)) {
    busy_ = true;
    return;
  }
  Execute();
}

// `bits` shifted on 1, 2 or 4 pads (the instruction's NUM_PADS field 0, 1,
// 2): one serial clock per pad-width of bits.
void FlexspiModel::TakeClocks(uint32_t bits, uint32_t pads) {
  const uint32_t width = 1u << pads;
  time_.seconds += (bits + width - 1) / width * secondsPerClock_;
}

void FlexspiModel::Execute() {
  busy_ = false;
  ++commands_;
  // The serial clock: the CCM's flexspi_clk_root divided by MCR0.SERCLKDIV
  // (bits 10-8, by 1 to 8; MIMXRT1052 register header). SDR instructions
  // move one bit per pad on each of its clocks.
  const double sck = clock_.FlexspiHz() / (((regs_[kMcr0 / 4] >> 8) & 7) + 1);
  secondsPerClock_ = sck > 0 ? 1 / sck : 0;
  const uint32_t ipcr1 = regs_[kIpcr1 / 4];
  const uint32_t seq = (ipcr1 >> 16) & 0xF;
  const uint32_t size = ipcr1 & 0xFFFF;
  const uint32_t address = regs_[kIpcr0 / 4];
  // On one data pad FlexSPI leaves DATA2 (the part's WP#) and DATA3 (its
  // HOLD#) undriven: only the pads' pull-ups keep them high. A held part
  // ignores everything; a write-protected one ignores status writes. Either
  // way the controller runs the sequence and reads back an idle bus.
  bool heard = true;
  const uint32_t first = regs_[(kLut + 16 * seq) / 4] & 0xFFFF;
  const bool statusWrite =
      (first >> 10) == 0x01 &&
      ((first & 0xFF) == 0x01 || (first & 0xFF) == 0x31 || (first & 0xFF) == 0x11);
  if (!iomux_.PulledUp(11)) {
    violations_.Add(
        "FlexSPI: GPIO_SD_B1_11 (DATA3, the flash's HOLD#) is not pulled up (SW_PAD_CTL " +
        Hex(iomux_.Pad(11), 8) + "): the flash ignores the command");
    heard = false;
  } else if (statusWrite && !iomux_.PulledUp(10)) {
    violations_.Add(
        "FlexSPI: GPIO_SD_B1_10 (DATA2, the flash's WP#) is not pulled up (SW_PAD_CTL " +
        Hex(iomux_.Pad(10), 8) + "): the flash ignores the status register write");
    heard = false;
  }
  if (heard) nor_.Select();
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t word = regs_[(kLut + 16 * seq + 4 * (i / 2)) / 4];
    uint32_t instr = (i & 1) ? word >> 16 : word & 0xFFFF;
    uint32_t opcode = instr >> 10, pads = (instr >> 8) & 3, operand = instr & 0xFF;
    if (opcode == 0) break;  // STOP
    // NUM_PADS 0, 1, 2: one, two or four of DATA0-DATA3, all wired to the
    // part (GPIO_SD_B1_08..11); 3 (eight pads) has nothing on the other four.
    if (pads == 3) {
      violations_.Add("FlexSPI: LUT instruction on 8 pads; the part has four data lines");
      error_ = true;
      break;
    }
    const unsigned lines = 1u << pads;
    if (opcode == 0x01) {  // CMD_SDR
      uint8_t byte = static_cast<uint8_t>(operand);
      if (heard) nor_.Write(&byte, 1, lines);
      TakeClocks(8, pads);
    } else if (opcode == 0x07) {  // MODE8_SDR: the operand as eight mode bits
      uint8_t byte = static_cast<uint8_t>(operand);
      if (heard) nor_.Write(&byte, 1, lines);
      TakeClocks(8, pads);
    } else if (opcode == 0x02) {  // RADDR_SDR: operand = address bits
      uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
      uint32_t count = operand / 8;
      if (count < 1 || count > 4) {
        violations_.Add("FlexSPI: RADDR_SDR with " + std::to_string(operand) + " address bits");
        error_ = true;
        break;
      }
      if (heard) nor_.Write(bytes + 4 - count, count, lines);
      TakeClocks(operand, pads);
    } else if (opcode == 0x08) {  // WRITE_SDR
      size_t count = std::min<size_t>(size, streamed_.size());
      if (heard) nor_.Write(streamed_.data(), count, lines);
      TakeClocks(static_cast<uint32_t>(8 * count), pads);
      streamed_.erase(streamed_.begin(), streamed_.begin() + static_cast<std::ptrdiff_t>(count));
    } else if (opcode == 0x09) {  // READ_SDR
      std::vector<uint8_t> data(size, 0xFF);
      if (heard) nor_.Read(data.data(), data.size(), lines);
      rx_.insert(rx_.end(), data.begin(), data.end());
      TakeClocks(8 * size, pads);
    } else if (opcode == 0x0C) {  // DUMMY_SDR: operand = dummy clocks
      if (heard) nor_.Clocks(operand);
      time_.seconds += operand * secondsPerClock_;
    } else {
      violations_.Add("FlexSPI: LUT opcode " + Hex(opcode) + " is not modelled");
      error_ = true;
      break;
    }
  }
  if (heard) nor_.Deselect();
  // A read finishes once its last bytes are in the FIFO.
  if (rx_.size() <= kFifoBytes) done_ = true;
}

}  // namespace talvox::emu
