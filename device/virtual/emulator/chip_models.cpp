// Clock controller, pin multiplexer and fuse controller models.
#include <cstdio>

#include "device/virtual/emulator/chip_models.h"

namespace talvox::emu {

namespace {
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}
}  // namespace

uint32_t Bus::Read32(uint32_t address) const {
  uint8_t b[4] = {};
  read(address, b, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void Bus::Write32(uint32_t address, uint32_t value) const {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  write(address, b, 4);
}

void Violations::Add(const std::string& text) {
  // One entry per distinct rule is enough to explain a failure.
  for (const std::string& known : list_) {
    if (known == text) return;
  }
  list_.push_back(text);
}

// ---- Clocks ----------------------------------------------------------------------

namespace {
constexpr uint32_t kCscmr1 = 0x1C;
constexpr uint32_t kCcgr2 = 0x70;
constexpr uint32_t kCcgr6 = 0x80;
constexpr uint32_t kCscmr1FlexspiBits = (7u << 23) | (3u << 29);
constexpr uint32_t kPfd480 = 0xF0;
}  // namespace

ClockModel::ClockModel(Violations& violations) : violations_(violations) {
  ccm_[0x10] = 0x00000001;  // CACRR: ARM_PODF = 1 (divide by 2)
  ccm_[0x14] = 0x000A8300;  // CBCDR: periph from pre_periph, AHB / 1, IPG / 4
  ccm_[0x18] = 0x000C0324;  // CBCMR: pre_periph = ARM PLL / ARM_PODF
  ccm_[kCscmr1] = 0x04900000;
  for (uint32_t offset = 0x68; offset <= 0x80; offset += 4) ccm_[offset] = 0xFFFFFFFF;
  ccm_[kCcgr2] &= ~(3u << 12);  // ocotp_ctrl off
  ccm_[kCcgr6] &= ~(3u << 10);  // flexspi off
  analog_[0x00] = 0x80002042;   // PLL_ARM: locked, enabled, DIV_SELECT 66: 792 MHz
  analog_[0x10] = 0x80003040;   // PLL_USB1: locked, powered, 480 MHz
  analog_[0x30] = 0x80002001;   // PLL_SYS: locked, 528 MHz
  analog_[kPfd480] = 0x0F1A2318;
  analog_[0x100] = 0x1018101B;
}

uint32_t ClockModel::ReadCcm(uint32_t offset) { return ccm_.count(offset) ? ccm_[offset] : 0; }

void ClockModel::WriteCcm(uint32_t offset, uint32_t value) {
  if (offset == kCscmr1 && ((ccm_[kCscmr1] ^ value) & kCscmr1FlexspiBits) && FlexspiClockOn()) {
    violations_.Add("CCM: FlexSPI clock source or divider changed while its clock gate is on");
  }
  ccm_[offset] = value;
}

uint32_t ClockModel::ReadAnalog(uint32_t offset) {
  uint32_t base = offset & ~0xFu;
  return analog_.count(base) ? analog_[base] : 0;
}

void ClockModel::WriteAnalog(uint32_t offset, uint32_t value) {
  uint32_t base = offset & ~0xFu;
  uint32_t old = analog_.count(base) ? analog_[base] : 0;
  uint32_t next = old;
  switch (offset & 0xF) {
    case 0x0: next = value; break;
    case 0x4: next = old | value; break;   // SET
    case 0x8: next = old & ~value; break;  // CLR
    case 0xC: next = old ^ value; break;   // TOG
    default: break;
  }
  if (base == kPfd480 && ((old ^ next) & 0x3F) && !(old & 0x80)) {
    violations_.Add("CCM_ANALOG: PLL3 PFD0 fraction changed while the PFD clock is not gated");
  }
  analog_[base] = next;
}

bool ClockModel::FlexspiClockOn() const { return ((ccm_.at(kCcgr6) >> 10) & 3) != 0; }
bool ClockModel::OcotpClockOn() const { return ((ccm_.at(kCcgr2) >> 12) & 3) != 0; }

// ---- Pins ------------------------------------------------------------------------

uint32_t IomuxModel::Read(uint32_t offset) { return regs_.count(offset) ? regs_[offset] : 0; }
void IomuxModel::Write(uint32_t offset, uint32_t value) { regs_[offset] = value; }

bool IomuxModel::FlexspiPinsMuxed() const {
  for (uint32_t pad = 6; pad <= 9; ++pad) {
    auto it = regs_.find(0x1D4 + 4 * pad);
    if (it == regs_.end() || (it->second & 7) != 1) return false;
  }
  return true;
}

// ---- OCOTP -----------------------------------------------------------------------

namespace {
constexpr uint32_t kBusy = 1u << 8;
constexpr uint32_t kError = 1u << 9;
constexpr uint32_t kReload = 1u << 10;
constexpr uint32_t kUnlockShift = 16;
constexpr uint32_t kUnlockKey = 0x3E77;
}  // namespace

OcotpModel::OcotpModel(Violations& violations, const ClockModel& clock, uint32_t* fuses,
                       size_t fuseWords)
    : violations_(violations), clock_(clock), fuses_(fuses), fuseWords_(fuseWords),
      shadows_(fuses, fuses + fuseWords) {}

uint32_t OcotpModel::Read(uint32_t offset) {
  if (!clock_.OcotpClockOn()) violations_.Add("OCOTP: read with its clock gate off");
  if (offset <= 0xC) {
    uint32_t value = ctrl_ | (busyReads_ > 0 ? kBusy : 0);
    if (busyReads_ > 0 && --busyReads_ == 0) ctrl_ &= ~kReload;
    return value;
  }
  if (offset == 0x10) return timing_;
  if (offset >= 0x400 && (offset - 0x400) % 0x10 == 0) {
    size_t index = (offset - 0x400) / 0x10;
    return index < shadows_.size() ? shadows_[index] : 0;
  }
  return 0;
}

void OcotpModel::SetCtrl(uint32_t value) {
  // BUSY is read-only; RELOAD_SHADOWS starts a reload.
  bool reload = (value & kReload) && !(ctrl_ & kReload);
  ctrl_ = value & ~kBusy;
  if (reload) {
    if (busyReads_ > 0) violations_.Add("OCOTP: shadow reload started while busy");
    for (size_t i = 0; i < fuseWords_ && i < shadows_.size(); ++i) shadows_[i] = fuses_[i];
    busyReads_ = 2;
  }
}

void OcotpModel::Write(uint32_t offset, uint32_t value) {
  if (!clock_.OcotpClockOn()) violations_.Add("OCOTP: written with its clock gate off");
  switch (offset) {
    case 0x0: SetCtrl(value); return;
    case 0x4: SetCtrl(ctrl_ | value); return;
    case 0x8: ctrl_ &= ~value; return;  // clears ERROR among others
    case 0xC: SetCtrl(ctrl_ ^ value); return;
    case 0x10:
      if (busyReads_ > 0) violations_.Add("OCOTP: TIMING written while busy");
      timing_ = value;
      return;
    case 0x20: break;
    default: return;
  }
  // DATA: the write to the fuse word CTRL.ADDR names.
  if (busyReads_ > 0) {
    violations_.Add("OCOTP: DATA written while busy");
    return;
  }
  if (ctrl_ & kError) {
    violations_.Add("OCOTP: DATA written with ERROR still set: the controller ignores the write");
    return;
  }
  if ((ctrl_ >> kUnlockShift) != kUnlockKey) {
    violations_.Add("OCOTP: DATA written without the WR_UNLOCK key " + Hex(ctrl_));
    ctrl_ |= kError;
    return;
  }
  // The strobe must cover the 10 us program pulse at the clock the
  // controller runs at, and a relax time of 20 ns on both sides.
  const double cycleNs = 1e9 / ClockModel::kIpgHz;
  uint32_t strobeProg = timing_ & 0xFFF;
  uint32_t relax = (timing_ >> 12) & 0xF;
  double pulseNs = (double(strobeProg) + 1 - 2.0 * (relax + 1)) * cycleNs;
  if ((relax + 1) * cycleNs < 20.0 || pulseNs < 10000.0 || pulseNs > 11000.0) {
    violations_.Add("OCOTP: TIMING " + Hex(timing_) + " does not give a 10 us program pulse at " +
                    std::to_string(ClockModel::kIpgHz / 1000000) + " MHz");
    ctrl_ |= kError;
    return;
  }
  uint32_t index = ctrl_ & 0x3F;
  if (index < fuseWords_) fuses_[index] |= value;
  ++programs_;
  ctrl_ &= ~(0xFFFFu << kUnlockShift);  // the key is good for one write
  busyReads_ = 3;
}

}  // namespace talvox::emu
