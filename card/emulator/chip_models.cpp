// Reset values, clock controller, pin multiplexer, fuse controller and
// watchdog models.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "card/emulator/chip_models.h"

namespace talvox::emu {

namespace {
std::string Mhz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MHz", std::round(hz / 1e5) / 10);
  return text;
}
std::string Ns(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ns", ns);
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
  // One entry per distinct rule is enough to explain a failure; the first
  // place that broke it is the one to look at.
  for (const std::string& known : rules_) {
    if (known == text) return;
  }
  rules_.push_back(text);
  list_.push_back(pcKnown ? text + " (in the block at PC " + Hex(pc, 8) + ")" : text);
}

bool Violations::Has(const std::string& part) const {
  for (const std::string& v : list_) {
    if (v.find(part) != std::string::npos) return true;
  }
  return false;
}

// ---- Reset values ---------------------------------------------------------------

namespace {
// NXP publishes the register descriptions of the MIMXRT1052 as an SVD file;
// the values below are its reset values (as carried into imxrt-ral's imxrt105
// tables), cross-checked against the field descriptions of the MIMXRT1052
// CMSIS header where a field's meaning matters.
constexpr const char* kSvdCcm = "MIMXRT1052 SVD, CCM";
constexpr const char* kSvdAnalog = "MIMXRT1052 SVD, CCM_ANALOG";
constexpr const char* kSvdIomuxc = "MIMXRT1052 SVD, IOMUXC";
constexpr const char* kSvdFlexspi = "MIMXRT1052 SVD, FLEXSPI";
constexpr const char* kSvdOcotp = "MIMXRT1052 SVD, OCOTP";
constexpr const char* kSvdRtwdog = "MIMXRT1052 SVD, RTWDOG";
constexpr const char* kSvdWdog = "MIMXRT1052 SVD, WDOG1/WDOG2";
constexpr const char* kSvdUsbPhy = "MIMXRT1052 SVD, USBPHY1";
}  // namespace

const ResetValue kResetValues[] = {
    {Block::Ccm, 0x00, 0x0401107F, "CCR", kSvdCcm},
    {Block::Ccm, 0x08, 0x00000010, "CSR", kSvdCcm},
    {Block::Ccm, 0x0C, 0x00000100, "CCSR", kSvdCcm},
    {Block::Ccm, 0x10, 0x00000001, "CACRR (ARM_PODF /2)", kSvdCcm},
    {Block::Ccm, 0x14, 0x000A8300, "CBCDR (AHB_PODF /1, IPG_PODF /4, periph from pre_periph)",
     kSvdCcm},
    {Block::Ccm, 0x18, 0x2DAE8324, "CBCMR (PRE_PERIPH_CLK_SEL divided PLL1)", kSvdCcm},
    {Block::Ccm, 0x1C, 0x04900000, "CSCMR1 (FLEXSPI_CLK_SEL semc_clk_root_pre, FLEXSPI_PODF /2)",
     kSvdCcm},
    {Block::Ccm, 0x20, 0x13192F06, "CSCMR2", kSvdCcm},
    {Block::Ccm, 0x24, 0x06490B00, "CSCDR1", kSvdCcm},
    {Block::Ccm, 0x28, 0x0EC102C1, "CS1CDR", kSvdCcm},
    {Block::Ccm, 0x2C, 0x007336C1, "CS2CDR", kSvdCcm},
    {Block::Ccm, 0x30, 0x33F71F92, "CDCDR", kSvdCcm},
    {Block::Ccm, 0x38, 0x00029150, "CSCDR2", kSvdCcm},
    {Block::Ccm, 0x3C, 0x00030841, "CSCDR3", kSvdCcm},
    {Block::Ccm, 0x48, 0x00000000, "CDHIPR", kSvdCcm},
    {Block::Ccm, 0x54, 0x00000079, "CLPCR", kSvdCcm},
    {Block::Ccm, 0x58, 0x00000000, "CISR", kSvdCcm},
    {Block::Ccm, 0x5C, 0xFFFFFFFF, "CIMR", kSvdCcm},
    {Block::Ccm, 0x60, 0x000A0001, "CCOSR", kSvdCcm},
    {Block::Ccm, 0x64, 0x0000FE62, "CGPR", kSvdCcm},
    {Block::Ccm, 0x68, 0xFFFFFFFF, "CCGR0", kSvdCcm},
    {Block::Ccm, 0x6C, 0xFFFFFFFF, "CCGR1", kSvdCcm},
    {Block::Ccm, 0x70, 0xFC3FFFFF, "CCGR2 (CG6 ocotp_ctrl on)", kSvdCcm},
    {Block::Ccm, 0x74, 0xFFFFFFCF, "CCGR3", kSvdCcm},
    {Block::Ccm, 0x78, 0xFFFFFFFF, "CCGR4", kSvdCcm},
    {Block::Ccm, 0x7C, 0xFFFFFFFF, "CCGR5", kSvdCcm},
    {Block::Ccm, 0x80, 0xFFFFFFFF, "CCGR6 (CG5 flexspi on)", kSvdCcm},
    {Block::Ccm, 0x88, 0xFFFFFFFF, "CMEOR", kSvdCcm},
    {Block::CcmAnalog, 0x00, 0x00013063, "PLL_ARM (powered down, bypassed)", kSvdAnalog},
    {Block::CcmAnalog, 0x10, 0x00012000, "PLL_USB1 (not powered, bypassed, ENABLE set)",
     kSvdAnalog},
    {Block::CcmAnalog, 0x20, 0x00012000, "PLL_USB2", kSvdAnalog},
    {Block::CcmAnalog, 0x30, 0x00013001, "PLL_SYS (powered down, bypassed)", kSvdAnalog},
    {Block::CcmAnalog, 0x40, 0x00000000, "PLL_SYS_SS", kSvdAnalog},
    {Block::CcmAnalog, 0x50, 0x00000000, "PLL_SYS_NUM", kSvdAnalog},
    {Block::CcmAnalog, 0x60, 0x00000012, "PLL_SYS_DENOM", kSvdAnalog},
    {Block::CcmAnalog, 0x70, 0x00011006, "PLL_AUDIO", kSvdAnalog},
    {Block::CcmAnalog, 0x80, 0x05F5E100, "PLL_AUDIO_NUM", kSvdAnalog},
    {Block::CcmAnalog, 0x90, 0x2964619C, "PLL_AUDIO_DENOM", kSvdAnalog},
    {Block::CcmAnalog, 0xA0, 0x0001100C, "PLL_VIDEO", kSvdAnalog},
    {Block::CcmAnalog, 0xB0, 0x05F5E100, "PLL_VIDEO_NUM", kSvdAnalog},
    {Block::CcmAnalog, 0xC0, 0x10A24447, "PLL_VIDEO_DENOM", kSvdAnalog},
    {Block::CcmAnalog, 0xE0, 0x00011001, "PLL_ENET", kSvdAnalog},
    {Block::CcmAnalog, 0xF0, 0x1311100C, "PFD_480 (PFD0_FRAC 12, all ungated)", kSvdAnalog},
    {Block::CcmAnalog, 0x100, 0x1018101B, "PFD_528", kSvdAnalog},
    {Block::CcmAnalog, 0x150, 0x04000000, "MISC0", kSvdAnalog},
    {Block::CcmAnalog, 0x160, 0x00000000, "MISC1", kSvdAnalog},
    {Block::CcmAnalog, 0x170, 0x00272727, "MISC2", kSvdAnalog},
    // GPIO_SD_B1_00..11: mux ALT5 (GPIO3), pad 0x10B0 (keeper, not a pull).
    {Block::Iomuxc, 0x1D4, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_00", kSvdIomuxc},
    {Block::Iomuxc, 0x1D8, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_01", kSvdIomuxc},
    {Block::Iomuxc, 0x1DC, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_02", kSvdIomuxc},
    {Block::Iomuxc, 0x1E0, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_03", kSvdIomuxc},
    {Block::Iomuxc, 0x1E4, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_04", kSvdIomuxc},
    {Block::Iomuxc, 0x1E8, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_05 (FlexSPI A DQS at ALT1)",
     kSvdIomuxc},
    {Block::Iomuxc, 0x1EC, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_06 (SS0_B at ALT1)", kSvdIomuxc},
    {Block::Iomuxc, 0x1F0, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_07 (SCLK at ALT1)", kSvdIomuxc},
    {Block::Iomuxc, 0x1F4, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_08 (DATA0 at ALT1)", kSvdIomuxc},
    {Block::Iomuxc, 0x1F8, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_09 (DATA1 at ALT1)", kSvdIomuxc},
    {Block::Iomuxc, 0x1FC, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_10 (DATA2 = WP# at ALT1)",
     kSvdIomuxc},
    {Block::Iomuxc, 0x200, 0x00000005, "SW_MUX_CTL_PAD_GPIO_SD_B1_11 (DATA3 = HOLD# at ALT1)",
     kSvdIomuxc},
    {Block::Iomuxc, 0x3C4, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_00", kSvdIomuxc},
    {Block::Iomuxc, 0x3C8, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_01", kSvdIomuxc},
    {Block::Iomuxc, 0x3CC, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_02", kSvdIomuxc},
    {Block::Iomuxc, 0x3D0, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_03", kSvdIomuxc},
    {Block::Iomuxc, 0x3D4, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_04", kSvdIomuxc},
    {Block::Iomuxc, 0x3D8, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_05", kSvdIomuxc},
    {Block::Iomuxc, 0x3DC, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_06", kSvdIomuxc},
    {Block::Iomuxc, 0x3E0, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_07", kSvdIomuxc},
    {Block::Iomuxc, 0x3E4, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_08", kSvdIomuxc},
    {Block::Iomuxc, 0x3E8, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_09", kSvdIomuxc},
    {Block::Iomuxc, 0x3EC, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_10", kSvdIomuxc},
    {Block::Iomuxc, 0x3F0, 0x000010B0, "SW_PAD_CTL_PAD_GPIO_SD_B1_11", kSvdIomuxc},
    {Block::Flexspi, 0x00, 0xFFFF80C2, "MCR0 (MDIS, ARDFEN, ATDFEN set)", kSvdFlexspi},
    {Block::Flexspi, 0x04, 0xFFFFFFFF, "MCR1", kSvdFlexspi},
    {Block::Flexspi, 0x08, 0x200081F7, "MCR2", kSvdFlexspi},
    {Block::Flexspi, 0x0C, 0x00000018, "AHBCR", kSvdFlexspi},
    {Block::Flexspi, 0x10, 0x00000000, "INTEN", kSvdFlexspi},
    {Block::Flexspi, 0x14, 0x00000040, "INTR (IPTXWE)", kSvdFlexspi},
    {Block::Flexspi, 0x18, 0x5AF05AF0, "LUTKEY", kSvdFlexspi},
    {Block::Flexspi, 0x1C, 0x00000002, "LUTCR (unlocked)", kSvdFlexspi},
    {Block::Flexspi, 0x20, 0x80000020, "AHBRXBUF0CR0", kSvdFlexspi},
    {Block::Flexspi, 0x24, 0x80010020, "AHBRXBUF1CR0", kSvdFlexspi},
    {Block::Flexspi, 0x28, 0x80020020, "AHBRXBUF2CR0", kSvdFlexspi},
    {Block::Flexspi, 0x2C, 0x80030020, "AHBRXBUF3CR0", kSvdFlexspi},
    {Block::Flexspi, 0x60, 0x00010000, "FLSHA1CR0", kSvdFlexspi},
    {Block::Flexspi, 0x64, 0x00010000, "FLSHA2CR0", kSvdFlexspi},
    {Block::Flexspi, 0x68, 0x00010000, "FLSHB1CR0", kSvdFlexspi},
    {Block::Flexspi, 0x6C, 0x00010000, "FLSHB2CR0", kSvdFlexspi},
    {Block::Flexspi, 0x70, 0x00000063, "FLSHCR1A1", kSvdFlexspi},
    {Block::Flexspi, 0x74, 0x00000063, "FLSHCR1A2", kSvdFlexspi},
    {Block::Flexspi, 0x78, 0x00000063, "FLSHCR1B1", kSvdFlexspi},
    {Block::Flexspi, 0x7C, 0x00000063, "FLSHCR1B2", kSvdFlexspi},
    {Block::Flexspi, 0x80, 0x00000000, "FLSHCR2A1", kSvdFlexspi},
    {Block::Flexspi, 0x84, 0x00000000, "FLSHCR2A2", kSvdFlexspi},
    {Block::Flexspi, 0x88, 0x00000000, "FLSHCR2B1", kSvdFlexspi},
    {Block::Flexspi, 0x8C, 0x00000000, "FLSHCR2B2", kSvdFlexspi},
    {Block::Flexspi, 0x94, 0x00000000, "FLSHCR4", kSvdFlexspi},
    {Block::Flexspi, 0xA0, 0x00000000, "IPCR0", kSvdFlexspi},
    {Block::Flexspi, 0xA4, 0x00000000, "IPCR1", kSvdFlexspi},
    {Block::Flexspi, 0xB0, 0x00000000, "IPCMD", kSvdFlexspi},
    {Block::Flexspi, 0xB8, 0x00000000, "IPRXFCR", kSvdFlexspi},
    {Block::Flexspi, 0xBC, 0x00000000, "IPTXFCR", kSvdFlexspi},
    {Block::Flexspi, 0xC0, 0x00000100, "DLLCRA", kSvdFlexspi},
    {Block::Flexspi, 0xC4, 0x00000100, "DLLCRB", kSvdFlexspi},
    {Block::Flexspi, 0xE0, 0x00000003, "STS0 (SEQIDLE, ARBIDLE)", kSvdFlexspi},
    {Block::Flexspi, 0xE4, 0x00000000, "STS1", kSvdFlexspi},
    {Block::Flexspi, 0xE8, 0x01000100, "STS2", kSvdFlexspi},
    {Block::Flexspi, 0xEC, 0x00000000, "AHBSPNDSTS", kSvdFlexspi},
    {Block::Flexspi, 0xF0, 0x00000000, "IPRXFSTS", kSvdFlexspi},
    {Block::Flexspi, 0xF4, 0x00000000, "IPTXFSTS", kSvdFlexspi},
    {Block::Ocotp, 0x000, 0x00000000, "HW_OCOTP_CTRL", kSvdOcotp},
    {Block::Ocotp, 0x010, 0x060D9755, "HW_OCOTP_TIMING", kSvdOcotp},
    {Block::Ocotp, 0x020, 0x00000000, "HW_OCOTP_DATA", kSvdOcotp},
    {Block::Ocotp, 0x090, 0x06000000, "HW_OCOTP_VERSION", kSvdOcotp},
    {Block::Ocotp, 0x100, 0x01C30092, "HW_OCOTP_TIMING2", kSvdOcotp},
    {Block::Rtwdog, 0x0, 0x00002980, "CS (EN, CLK LPO, ULK, CMD32EN; UPDATE clear)", kSvdRtwdog},
    {Block::Rtwdog, 0x4, 0x00000000, "CNT", kSvdRtwdog},
    {Block::Rtwdog, 0x8, 0x00000400, "TOVAL", kSvdRtwdog},
    {Block::Rtwdog, 0xC, 0x00000000, "WIN", kSvdRtwdog},
    {Block::Wdog, 0x0, 0x0030, "WCR (WDA, SRS; WDE clear)", kSvdWdog},
    {Block::Wdog, 0x2, 0x0000, "WSR", kSvdWdog},
    {Block::Wdog, 0x4, 0x0000, "WRSR", kSvdWdog},
    {Block::Wdog, 0x6, 0x0004, "WICR", kSvdWdog},
    {Block::Wdog, 0x8, 0x0001, "WMCR (PDE)", kSvdWdog},
    {Block::UsbPhy, 0x00, 0x001E1C00, "PWD (TXPWDFS, TXPWDIBIAS, TXPWDV2I, RXPWDENV, RXPWD1PT1, "
     "RXPWDDIFF, RXPWDRX: all powered down)", kSvdUsbPhy},
    {Block::UsbPhy, 0x30, 0xC0200000, "CTRL (SFTRST, CLKGATE)", kSvdUsbPhy},
};
const size_t kResetValueCount = sizeof kResetValues / sizeof kResetValues[0];

const RegisterField kRegisterFields[] = {
    field::kCcsrPll3SwClkSel, field::kCacrrArmPodf, field::kCbcdrSemcClkSel,
    field::kCbcdrSemcAltClkSel, field::kCbcdrIpgPodf, field::kCbcdrAhbPodf,
    field::kCbcdrPeriphClkSel, field::kCbcdrPeriphClk2Podf, field::kCbcmrPeriphClk2Sel,
    field::kCbcmrPrePeriphClkSel, field::kCscmr1FlexspiPodf, field::kCscmr1FlexspiClkSel,
    field::kCcgr2Ocotp, field::kCcgr3Wdog1, field::kCcgr5Wdog3, field::kCcgr5Wdog2,
    field::kCcgr6Usboh3, field::kCcgr6Flexspi, field::kPllDivSelect, field::kPllArmDivSelect,
    field::kPllSysDivSelect, field::kPllEnUsbClks, field::kPllPower, field::kPllEnable,
    field::kPllBypass, field::kPllLock,
    field::kPfd0Frac, field::kPfd0ClkGate, field::kPadPke, field::kPadPue, field::kPadPus,
    field::kMuxMode, field::kOcotpCtrlAddr, field::kOcotpCtrlBusy, field::kOcotpCtrlError,
    field::kOcotpCtrlReload, field::kOcotpCtrlWrUnlock, field::kOcotpStrobeProg,
    field::kOcotpRelax, field::kOcotpStrobeRead, field::kOcotpWait, field::kOcotpRelaxProg,
    field::kOcotpRelaxRead, field::kCsUpdate, field::kCsEn, field::kCsClk, field::kCsRcs,
    field::kCsUlk, field::kCsPres, field::kCsCmd32En, field::kCsFlg, field::kToval, field::kWin,
    field::kWcrWde, field::kWcrSrs, field::kWcrWt, field::kWmcrPde, field::kPhyPwdAll,
    field::kPhyCtrlClkGate, field::kPhyCtrlSftRst,
};
const size_t kRegisterFieldCount = sizeof kRegisterFields / sizeof kRegisterFields[0];

uint32_t ResetValueOf(Block block, uint32_t offset) {
  for (const ResetValue& r : kResetValues) {
    if (r.block == block && r.offset == offset) return r.value;
  }
  return 0;
}

// ---- Clocks ----------------------------------------------------------------------

namespace {
constexpr uint32_t kCcsr = 0x0C, kCacrr = 0x10, kCbcdr = 0x14, kCbcmr = 0x18, kCscmr1 = 0x1C;
constexpr uint32_t kCscmr1FlexspiBits = field::kCscmr1FlexspiPodf.mask() | field::kCscmr1FlexspiClkSel.mask();
constexpr uint32_t kPllArm = 0x00, kPllUsb1 = 0x10, kPllUsb2 = 0x20, kPllSys = 0x30;
constexpr uint32_t kPfd480 = 0xF0, kPfd528 = 0x100;
constexpr uint32_t kPllLock = field::kPllLock.mask(), kPllBypass = field::kPllBypass.mask();
constexpr uint32_t kPllEnable = field::kPllEnable.mask();
constexpr uint32_t kPllPowerBit = field::kPllPower.mask();  // POWER on the USB PLLs, POWERDOWN elsewhere
constexpr double kOscHz = 24e6;

bool IsPll(uint32_t offset) {
  return offset == kPllArm || offset == kPllUsb1 || offset == kPllUsb2 || offset == kPllSys ||
         offset == 0x70 || offset == 0xA0 || offset == 0xE0;
}
}  // namespace

ClockModel::ClockModel(Violations& violations, const Timebase& time)
    : violations_(violations), time_(time) {
  for (size_t i = 0; i < kResetValueCount; ++i) {
    const ResetValue& r = kResetValues[i];
    if (r.block == Block::Ccm) ccm_[r.offset] = r.value;
    if (r.block == Block::CcmAnalog) analog_[r.offset] = r.value & ~kPllLock;
  }
  for (const auto& [offset, value] : analog_) {
    if (IsPll(offset) && PllPowered(offset)) poweredAt_[offset] = time_.seconds;
  }
  Recompute();
}

bool ClockModel::PllPowered(uint32_t offset) const {
  auto it = analog_.find(offset);
  if (it == analog_.end()) return false;
  bool bit = (it->second & kPllPowerBit) != 0;
  return (offset == kPllUsb1 || offset == kPllUsb2) ? bit : !bit;
}

bool ClockModel::PllLocked(uint32_t offset) const {
  auto it = poweredAt_.find(offset);
  return it != poweredAt_.end() && time_.seconds - it->second >= kPllLockSeconds;
}

double ClockModel::PllHz(uint32_t offset) const {
  uint32_t value = analog_.at(offset);
  if (value & kPllBypass) return kOscHz;  // BYPASS_CLK_SRC: only the 24 MHz oscillator is modelled
  if (!PllPowered(offset) || !(value & kPllEnable)) return 0;
  if (offset == kPllArm) return kOscHz * Get(value, field::kPllArmDivSelect) / 2;
  if (offset == kPllSys) return Get(value, field::kPllSysDivSelect) ? 528e6 : 480e6;
  return Get(value, field::kPllDivSelect) ? 528e6 : 480e6;  // USB PLLs: 20x or 22x
}

double ClockModel::PfdHz(uint32_t pllOffset, uint32_t pfdOffset, unsigned index) const {
  uint32_t pfd = analog_.at(pfdOffset) >> (8 * index);  // PFDn at 8n
  uint32_t frac = Get(pfd, field::kPfd0Frac);
  if (IsSet(pfd, field::kPfd0ClkGate) || frac == 0) return 0;
  return PllHz(pllOffset) * 18 / frac;
}

void ClockModel::Recompute() {
  // ARM core and AHB share AHB_CLK_ROOT; ipg divides it.
  uint32_t cbcdr = ccm_[kCbcdr], cbcmr = ccm_[kCbcmr];
  double periph;
  if (IsSet(cbcdr, field::kCbcdrPeriphClkSel)) {  // periph_clk2
    uint32_t sel = Get(cbcmr, field::kCbcmrPeriphClk2Sel);
    double clk2 = sel == 0   ? (IsSet(ccm_[kCcsr], field::kCcsrPll3SwClkSel) ? kOscHz : PllHz(kPllUsb1))
                  : sel == 1 ? kOscHz
                  : sel == 2 ? kOscHz
                             : 0;
    periph = clk2 / (Get(cbcdr, field::kCbcdrPeriphClk2Podf) + 1);
  } else {
    switch (Get(cbcmr, field::kCbcmrPrePeriphClkSel)) {
      case 0: periph = PllHz(kPllSys); break;
      case 1: periph = PfdHz(kPllSys, kPfd528, 2); break;
      case 2: periph = PfdHz(kPllSys, kPfd528, 0); break;
      default: periph = PllHz(kPllArm) / (Get(ccm_[kCacrr], field::kCacrrArmPodf) + 1); break;
    }
  }
  periphHz_ = periph;
  coreHz_ = periph / (Get(cbcdr, field::kCbcdrAhbPodf) + 1);
  ipgHz_ = coreHz_ / (Get(cbcdr, field::kCbcdrIpgPodf) + 1);
}

uint32_t ClockModel::ReadCcm(uint32_t offset) { return ccm_.count(offset) ? ccm_[offset] : 0; }

void ClockModel::WriteCcm(uint32_t offset, uint32_t value) {
  if (offset == kCscmr1 && ((ccm_[kCscmr1] ^ value) & kCscmr1FlexspiBits) && FlexspiClockOn()) {
    violations_.Add("CCM: FlexSPI clock source or divider changed while its clock gate is on");
  }
  ccm_[offset] = value;
  Recompute();
}

void ClockModel::SetCcm(uint32_t offset, uint32_t value) {
  ccm_[offset] = value;
  Recompute();
}

uint32_t ClockModel::ReadAnalog(uint32_t offset) {
  uint32_t base = offset & ~0xFu;
  if (!analog_.count(base)) return 0;
  uint32_t value = analog_[base];
  if (IsPll(base) && PllLocked(base)) value |= kPllLock;
  return value;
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
  if (base == kPfd480 || base == kPfd528) {
    for (unsigned i = 0; i < 4; ++i) {
      uint32_t shift = 8 * i;
      if (Get((old ^ next) >> shift, field::kPfd0Frac) && !IsSet(old >> shift, field::kPfd0ClkGate)) {
        violations_.Add(std::string("CCM_ANALOG: ") + (base == kPfd480 ? "PLL3" : "PLL2") + " PFD" +
                        std::to_string(i) + " fraction changed while the PFD clock is not gated");
      }
    }
  }
  if (IsPll(base)) next &= ~kPllLock;  // LOCK is the PLL's to report
  bool wasPowered = IsPll(base) && PllPowered(base);
  analog_[base] = next;
  if (IsPll(base)) {
    bool powered = PllPowered(base);
    if (powered && !wasPowered) poweredAt_[base] = time_.seconds;
    if (!powered) poweredAt_.erase(base);
  }
  Recompute();
}

void ClockModel::SetAnalog(uint32_t offset, uint32_t value) {
  analog_[offset] = IsPll(offset) ? value & ~kPllLock : value;
  poweredAt_.erase(offset);
  if (IsPll(offset) && PllPowered(offset)) poweredAt_[offset] = time_.seconds - kPllLockSeconds;
  Recompute();
}

bool ClockModel::GateOn(const RegisterField& gate) const {
  auto it = ccm_.find(gate.offset);
  return it != ccm_.end() && Get(it->second, gate) != 0;
}
bool ClockModel::FlexspiClockOn() const { return GateOn(field::kCcgr6Flexspi); }
bool ClockModel::OcotpClockOn() const { return GateOn(field::kCcgr2Ocotp); }

// The USB PHY's 480 MHz comes from PLL3 through PLL_USB1.EN_USB_CLKS (IMXRT1050
// reference manual, CCM_ANALOG PLL_USB1 and the USB PHY clocking).
std::string ClockModel::UsbClockProblem() const {
  const uint32_t value = analog_.at(kPllUsb1);
  if (!PllPowered(kPllUsb1)) return "PLL3 (PLL_USB1) is powered down";
  if (!PllLocked(kPllUsb1)) return "PLL3 (PLL_USB1) has not locked yet";
  if (value & kPllBypass) return "PLL3 (PLL_USB1) is bypassed";
  if (!IsSet(value, field::kPllEnUsbClks)) return "PLL_USB1.EN_USB_CLKS is clear";
  return "";
}

// From the CCM's register fields (MIMXRT1052 register header, after the
// IMXRT1050 reference manual): CSCMR1.FLEXSPI_CLK_SEL (bits 30-29) picks
// semc_clk_root_pre, pll3_sw_clk, PLL2 PFD2 or PLL3 PFD0, and
// CSCMR1.FLEXSPI_PODF (bits 25-23) divides it by 1 to 8. semc_clk_root_pre is
// periph_clk, or with CBCDR.SEMC_CLK_SEL (bit 6) the alternative clock that
// CBCDR.SEMC_ALT_CLK_SEL (bit 7) picks: PLL2 PFD2 or PLL3 PFD1. pll3_sw_clk is
// PLL3's output, or with CCSR.PLL3_SW_CLK_SEL (bit 0) its bypass clock, the
// 24 MHz oscillator.
double ClockModel::FlexspiHz() const {
  const uint32_t cscmr1 = ccm_.at(kCscmr1), cbcdr = ccm_.at(kCbcdr);
  double source = 0;
  switch (Get(cscmr1, field::kCscmr1FlexspiClkSel)) {
    case 0:
      if (!IsSet(cbcdr, field::kCbcdrSemcClkSel)) {
        source = periphHz_;
      } else {
        source = IsSet(cbcdr, field::kCbcdrSemcAltClkSel) ? PfdHz(kPllUsb1, kPfd480, 1)
                                                          : PfdHz(kPllSys, kPfd528, 2);
      }
      break;
    case 1: source = IsSet(ccm_.at(kCcsr), field::kCcsrPll3SwClkSel) ? kOscHz : PllHz(kPllUsb1); break;
    case 2: source = PfdHz(kPllSys, kPfd528, 2); break;
    default: source = PfdHz(kPllUsb1, kPfd480, 0); break;
  }
  return source / (Get(cscmr1, field::kCscmr1FlexspiPodf) + 1);
}

std::string ClockModel::FlexspiClockProblem() const {
  auto pll = [this](uint32_t offset, const char* name) -> std::string {
    uint32_t value = analog_.at(offset);
    if (!PllPowered(offset)) return std::string(name) + " is powered down";
    if (!(value & kPllEnable)) return std::string(name) + " has its output disabled (ENABLE clear)";
    if (value & kPllBypass) return std::string(name) + " is bypassed";
    if (!PllLocked(offset)) return std::string(name) + " has not locked yet";
    return "";
  };
  switch (Get(ccm_.at(kCscmr1), field::kCscmr1FlexspiClkSel)) {
    case 1:  // pll3_sw_clk
      return IsSet(ccm_.at(kCcsr), field::kCcsrPll3SwClkSel) ? "" : pll(kPllUsb1, "PLL3");
    case 2: {  // PLL2 PFD2
      std::string why = pll(kPllSys, "PLL2");
      if (why.empty() && IsSet(analog_.at(kPfd528) >> 16, field::kPfd0ClkGate)) why = "PLL2 PFD2 is gated";
      return why;
    }
    case 3: {  // PLL3 PFD0
      std::string why = pll(kPllUsb1, "PLL3");
      if (why.empty() && IsSet(analog_.at(kPfd480), field::kPfd0ClkGate)) why = "PLL3 PFD0 is gated";
      return why;
    }
    default:  // semc_clk_root_pre: the bus clock tree the core runs on
      return "";
  }
}

// ---- Pins ------------------------------------------------------------------------

IomuxModel::IomuxModel() {
  for (size_t i = 0; i < kResetValueCount; ++i) {
    if (kResetValues[i].block == Block::Iomuxc) {
      regs_[kResetValues[i].offset] = kResetValues[i].value;
    }
  }
}

uint32_t IomuxModel::Read(uint32_t offset) { return regs_.count(offset) ? regs_[offset] : 0; }
void IomuxModel::Write(uint32_t offset, uint32_t value) { regs_[offset] = value; }

uint32_t IomuxModel::Mux(unsigned pad) const {
  auto it = regs_.find(MuxOffset(pad));
  return it == regs_.end() ? 0 : it->second;
}

uint32_t IomuxModel::Pad(unsigned pad) const {
  auto it = regs_.find(PadOffset(pad));
  return it == regs_.end() ? 0 : it->second;
}

bool IomuxModel::PulledUp(unsigned pad) const {
  uint32_t ctl = Pad(pad);
  bool pke = IsSet(ctl, field::kPadPke), pue = IsSet(ctl, field::kPadPue);
  uint32_t pus = Get(ctl, field::kPadPus);  // 0: 100K down, 1: 47K up, 2: 100K up, 3: 22K up
  return pke && pue && pus != 0;
}

// ---- OCOTP -----------------------------------------------------------------------

namespace {
constexpr uint32_t kBusy = field::kOcotpCtrlBusy.mask();
constexpr uint32_t kError = field::kOcotpCtrlError.mask();
constexpr uint32_t kReload = field::kOcotpCtrlReload.mask();
constexpr uint32_t kUnlockKey = 0x3E77;
constexpr uint32_t kTiming = 0x10, kData = 0x20, kVersion = 0x90, kTiming2 = 0x100;
}  // namespace

OcotpModel::OcotpModel(Violations& violations, const ClockModel& clock, const Timebase& time,
                       uint32_t* fuses, size_t fuseWords)
    : violations_(violations),
      clock_(clock),
      time_(time),
      fuses_(fuses),
      fuseWords_(fuseWords),
      shadows_(fuses, fuses + fuseWords),
      timing_(ResetValueOf(Block::Ocotp, kTiming)),
      timing2_(ResetValueOf(Block::Ocotp, kTiming2)) {}

// BUSY is counted in reads of CTRL; the read that finds it clear ends the
// operation, and with it a fuse write's postamble starts.
void OcotpModel::CountBusyRead() {
  if (busyReads_ == 0 || --busyReads_ != 0) return;
  ctrl_ &= ~kReload;
  if (writing_) writeDoneAt_ = time_.seconds;
  writing_ = false;
}

uint32_t OcotpModel::Read(uint32_t offset) {
  if (!clock_.OcotpClockOn()) violations_.Add("OCOTP: read with its clock gate off");
  if (offset <= 0xC) {
    uint32_t value = ctrl_ | (busyReads_ > 0 ? kBusy : 0);
    CountBusyRead();
    return value;
  }
  if (offset == kTiming) return timing_;
  if (offset == kTiming2) return timing2_;
  if (offset == kVersion) return ResetValueOf(Block::Ocotp, kVersion);
  if (offset >= 0x400 && (offset - 0x400) % 0x10 == 0) {
    size_t index = (offset - 0x400) / 0x10;
    return index < shadows_.size() ? shadows_[index] : 0;
  }
  return 0;
}

// The fuse block's timing, from the reference manual's OCOTP timing
// description, at the ipg clock the CCM registers give right now:
//   program pulse ((STROBE_PROG+1) - 2(RELAX_PROG+1)) / ipg within 9..11 us,
//   relax (RELAX+1) / ipg at least 100 ns,
//   read strobe ((STROBE_READ+1) - 2(RELAX_READ+1)) / ipg more than 40 ns,
//   wait (WAIT+1) / ipg at least 150 ns.
bool OcotpModel::ProgramTimingGood() {
  const double ipg = clock_.IpgHz();
  if (ipg <= 0) {
    violations_.Add("OCOTP: fuse program with no ipg clock");
    return false;
  }
  const double ns = 1e9 / ipg;
  const int strobeProg = Get(timing_, field::kOcotpStrobeProg), relax = Get(timing_, field::kOcotpRelax),
            relaxProg = Get(timing2_, field::kOcotpRelaxProg);
  const double pulse = ((strobeProg + 1) - 2.0 * (relaxProg + 1)) * ns;
  bool good = true;
  if (pulse < 9000 || pulse > 11000) {
    violations_.Add("OCOTP: program pulse ((STROBE_PROG+1) - 2(RELAX_PROG+1)) / ipg of " +
                    Ns(pulse) + " from TIMING " + Hex(timing_, 8) + " and TIMING2 " + Hex(timing2_, 8) +
                    " at " + Mhz(ipg) + " ipg is outside 9..11 us");
    good = false;
  }
  if ((relax + 1) * ns < 100) {
    violations_.Add("OCOTP: relax time (RELAX+1) / ipg of " + Ns((relax + 1) * ns) +
                    " from TIMING " + Hex(timing_, 8) + " at " + Mhz(ipg) + " ipg is under 100 ns");
    good = false;
  }
  return good;
}

bool OcotpModel::ReadTimingGood() {
  const double ipg = clock_.IpgHz();
  if (ipg <= 0) {
    violations_.Add("OCOTP: shadow reload with no ipg clock");
    return false;
  }
  const double ns = 1e9 / ipg;
  const int strobeRead = Get(timing_, field::kOcotpStrobeRead), wait = Get(timing_, field::kOcotpWait);
  const int relaxRead = Get(timing2_, field::kOcotpRelaxRead);
  const double strobe = ((strobeRead + 1) - 2.0 * (relaxRead + 1)) * ns;
  bool good = true;
  if (strobe <= 40) {
    violations_.Add("OCOTP: read strobe ((STROBE_READ+1) - 2(RELAX_READ+1)) / ipg of " +
                    Ns(strobe) + " from TIMING " + Hex(timing_, 8) + " and TIMING2 " + Hex(timing2_, 8) +
                    " at " + Mhz(ipg) + " ipg is not over 40 ns");
    good = false;
  }
  if ((wait + 1) * ns < 150) {
    violations_.Add("OCOTP: wait time (WAIT+1) / ipg of " + Ns((wait + 1) * ns) + " from TIMING " +
                    Hex(timing_, 8) + " at " + Mhz(ipg) + " ipg is under 150 ns");
    good = false;
  }
  return good;
}

// The write postamble (i.MX 6 family reference manuals, OCOTP "Write
// Postamble": every OTP operation following a write must be separated by
// 2 us after the clearing of HW_OCOTP_CTRL[BUSY] that follows the write;
// the IMXRT1050 OCOTP is the same controller, VERSION 0x06000000). An
// operation started sooner is refused: ERROR set, nothing done.
bool OcotpModel::PostambleOver(const char* what) {
  const double since = time_.seconds - writeDoneAt_;
  if (since >= kWritePostambleSeconds) return true;
  char text[160];
  std::snprintf(text, sizeof text,
                "OCOTP: %s %.0f ns after the fuse write's BUSY cleared; the write postamble needs "
                "2 us",
                what, since * 1e9);
  violations_.Add(text);
  ctrl_ = (ctrl_ | kError) & ~kReload;
  return false;
}

void OcotpModel::SetCtrl(uint32_t value) {
  // BUSY is read-only; RELOAD_SHADOWS starts a reload.
  bool reload = (value & kReload) && !(ctrl_ & kReload);
  ctrl_ = value & ~kBusy;
  if (!reload) return;
  if (busyReads_ > 0) violations_.Add("OCOTP: shadow reload started while busy");
  if (!PostambleOver("shadow reload started")) return;
  if (!ReadTimingGood()) {
    ctrl_ = (ctrl_ | kError) & ~kReload;
    return;
  }
  for (size_t i = 0; i < fuseWords_ && i < shadows_.size(); ++i) shadows_[i] = fuses_[i];
  ++reloads_;
  busyReads_ = 2;
}

void OcotpModel::Write(uint32_t offset, uint32_t value) {
  if (!clock_.OcotpClockOn()) violations_.Add("OCOTP: written with its clock gate off");
  switch (offset) {
    case 0x0: SetCtrl(value); return;
    case 0x4: SetCtrl(ctrl_ | value); return;
    case 0x8: ctrl_ &= ~value; return;  // clears ERROR among others
    case 0xC: SetCtrl(ctrl_ ^ value); return;
    case kTiming:
    case kTiming2:
      if (busyReads_ > 0) violations_.Add("OCOTP: TIMING written while busy");
      (offset == kTiming ? timing_ : timing2_) = value;
      return;
    case kData: Program(value); return;
    default: return;
  }
}

// DATA: the write to the fuse word CTRL.ADDR names.
void OcotpModel::Program(uint32_t value) {
  if (busyReads_ > 0) {
    violations_.Add("OCOTP: DATA written while busy");
    return;
  }
  if (ctrl_ & kError) {
    violations_.Add("OCOTP: DATA written with ERROR still set: the controller ignores the write");
    return;
  }
  if (Get(ctrl_, field::kOcotpCtrlWrUnlock) != kUnlockKey) {
    violations_.Add("OCOTP: DATA written without the WR_UNLOCK key " + Hex(ctrl_, 8));
    ctrl_ |= kError;
    return;
  }
  if (!PostambleOver("fuse write started")) return;
  if (!ProgramTimingGood()) {
    ctrl_ |= kError;
    return;
  }
  uint32_t index = Get(ctrl_, field::kOcotpCtrlAddr);
  if (index < fuseWords_) fuses_[index] |= value;
  ++programs_;
  ctrl_ = Set(ctrl_, field::kOcotpCtrlWrUnlock, 0);  // the key is good for one write
  busyReads_ = 3;
  writing_ = true;
}

// ---- RTWDOG ----------------------------------------------------------------------

namespace {
constexpr uint32_t kCsUpdate = field::kCsUpdate.mask(), kCsEn = field::kCsEn.mask();
constexpr uint32_t kCsRcs = field::kCsRcs.mask(), kCsUlk = field::kCsUlk.mask();
constexpr uint32_t kCsPres = field::kCsPres.mask(), kCsCmd32 = field::kCsCmd32En.mask();
constexpr uint32_t kCsFlg = field::kCsFlg.mask();
}  // namespace

RtwdogModel::RtwdogModel(Violations& violations, const ClockModel& clock, const Timebase& time)
    : violations_(violations),
      clock_(clock),
      time_(time),
      cs_(ResetValueOf(Block::Rtwdog, 0x0) & ~(kCsUlk | kCsRcs)),
      toval_(ResetValueOf(Block::Rtwdog, 0x8)),
      win_(ResetValueOf(Block::Rtwdog, 0xC)) {
  // Out of reset it is unlocked (CS.ULK) for its first configuration.
  countingSince_ = time_.seconds;
  unlockedUntil_ = time_.seconds + kUnlockWindowBusClocks / clock_.IpgHz();
}

void RtwdogModel::SetRomState(uint32_t cs, uint32_t toval) {
  cs_ = cs & ~(kCsUlk | kCsRcs);
  toval_ = toval;
  countingSince_ = time_.seconds;
  unlockedUntil_ = -1;
}

bool RtwdogModel::Unlocked() { return time_.seconds < unlockedUntil_; }

// Its registers sit behind the CCM gate wdog3_clk_enable (CCGR5 CG2); with
// the gate off a register access reaches nothing: a write is lost, a read
// gives 0. The counter itself runs on the clock CS.CLK selects.
bool RtwdogModel::Clocked(const char* what) {
  if (clock_.GateOn(field::kCcgr5Wdog3)) return true;
  violations_.Add(std::string("RTWDOG: ") + what + " with its clock gate (" +
                  field::kCcgr5Wdog3.name + ") off");
  return false;
}

double RtwdogModel::TickHz() const {
  double hz;
  switch (Get(cs_, field::kCsClk)) {
    case 0: hz = clock_.IpgHz(); break;  // bus clock
    case 1: hz = kLpoHz; break;
    case 3: hz = 24e6; break;  // ERCLK: the 24 MHz oscillator
    default: hz = 0; break;    // INTCLK is not modelled
  }
  return (cs_ & kCsPres) ? hz / 256 : hz;
}

double RtwdogModel::Deadline() const {
  if (!(cs_ & kCsEn)) return kNever;
  double hz = TickHz();
  if (hz <= 0) return kNever;
  return countingSince_ + Get(toval_, field::kToval) / hz;
}

uint32_t RtwdogModel::Read(uint32_t offset) {
  if (!Clocked("read")) return 0;
  switch (offset) {
    case 0x0: return cs_ | (Unlocked() ? kCsUlk : 0);
    case 0x4: {
      if (!(cs_ & kCsEn)) return 0;
      double ticks = (time_.seconds - countingSince_) * TickHz();
      return static_cast<uint32_t>(std::min(ticks, 65535.0));
    }
    case 0x8: return toval_;
    case 0xC: return win_;
    default: return 0;
  }
}

void RtwdogModel::Write(uint32_t offset, uint32_t value, unsigned bytes) {
  if (!Clocked("written")) return;
  if (offset == 0x4) {
    uint32_t key = value;
    if (cs_ & kCsCmd32) {
      if (bytes != 4) {
        violations_.Add("RTWDOG: " + std::to_string(8 * bytes) +
                        "-bit write to CNT while CS.CMD32EN takes only 32-bit keys");
        return;
      }
    } else {
      // 16-bit keys: low half first, then high half.
      if (!halfPending_) {
        firstHalf_ = static_cast<uint16_t>(value);
        halfPending_ = true;
        return;
      }
      halfPending_ = false;
      key = uint32_t{static_cast<uint16_t>(value)} << 16 | firstHalf_;
    }
    if (key == kUnlockKey) {
      if (Unlocked()) return;  // still in the window reset (or an unlock) opened
      if (!(cs_ & kCsUpdate)) {
        violations_.Add(
            "RTWDOG: unlock with CS.UPDATE clear: the configuration stays as it is until reset");
        return;
      }
      unlockedUntil_ = time_.seconds + kUnlockWindowBusClocks / clock_.IpgHz();
    } else if (key == kRefreshKey) {
      countingSince_ = time_.seconds;
    } else {
      violations_.Add("RTWDOG: CNT written with " + Hex(key, 8) +
                      ", neither the unlock nor the refresh key");
    }
    return;
  }
  if (offset != 0x0 && offset != 0x8 && offset != 0xC) return;
  if (bytes != 4)
    violations_.Add("RTWDOG: " + std::to_string(8 * bytes) + "-bit write to a 32-bit register");
  if (!Unlocked()) {
    violations_.Add(std::string("RTWDOG: ") +
                    (offset == 0   ? "CS"
                     : offset == 8 ? "TOVAL"
                                   : "WIN") +
                    " written while locked (write the unlock key to CNT, then configure within " +
                    "128 bus clocks); the write is lost");
    return;
  }
  if (offset == 0x8) {
    toval_ = Get(value, field::kToval);
  } else if (offset == 0xC) {
    win_ = Get(value, field::kWin);
  } else {
    // Writing CS ends the configuration: the new settings apply, the
    // counter starts again and the registers lock.
    cs_ = (value & ~(kCsUlk | kCsRcs | kCsFlg)) | kCsRcs;
    countingSince_ = time_.seconds;
    unlockedUntil_ = -1;
  }
}

// ---- WDOG1 / WDOG2 -----------------------------------------------------------------

namespace {
constexpr uint16_t kWcrWde = field::kWcrWde.mask(), kWcrSrs = field::kWcrSrs.mask();
constexpr uint16_t kWmcrPde = field::kWmcrPde.mask();
}  // namespace

WdogModel::WdogModel(const char* name, Violations& violations, const ClockModel& clock,
                     const RegisterField& gate, const Timebase& time)
    : name_(name),
      violations_(violations),
      clock_(clock),
      gate_(gate),
      time_(time),
      wcr_(static_cast<uint16_t>(ResetValueOf(Block::Wdog, 0x0))),
      wmcr_(static_cast<uint16_t>(ResetValueOf(Block::Wdog, 0x8))),
      wicr_(static_cast<uint16_t>(ResetValueOf(Block::Wdog, 0x6))) {}

void WdogModel::SetRomState(uint16_t wcr, uint16_t wmcr) {
  wcr_ = wcr;
  wmcr_ = wmcr;
  servicedAt_ = time_.seconds;
}

// WDOG1's registers sit behind CCGR3 CG8, WDOG2's behind CCGR5 CG5; with the
// gate off an access reaches nothing (the counter runs on regardless).
bool WdogModel::Clocked(const char* what) {
  if (clock_.GateOn(gate_)) return true;
  violations_.Add(std::string(name_) + ": " + what + " with its clock gate (" + gate_.name + ") off");
  return false;
}

double WdogModel::Deadline() const {
  double deadline = kNever;
  // The power-down counter runs from reset (taken as the jump: the time the
  // boot ROM spent is not known) until WMCR.PDE is cleared.
  if (wmcr_ & kWmcrPde) deadline = kPowerDownSeconds;
  if (wcr_ & kWcrWde) deadline = std::min(deadline, servicedAt_ + (Get(wcr_, field::kWcrWt) + 1) * 0.5);
  return deadline;
}

uint32_t WdogModel::Read(uint32_t offset) {
  if (!Clocked("read")) return 0;
  switch (offset) {
    case 0x0: return wcr_;
    case 0x6: return wicr_;
    case 0x8: return wmcr_;
    default: return 0;
  }
}

void WdogModel::Write(uint32_t offset, uint32_t value) {
  if (!Clocked("written")) return;
  uint16_t v = static_cast<uint16_t>(value);
  switch (offset) {
    case 0x0:
      if (!(v & kWcrSrs)) softwareReset_ = true;
      if ((wcr_ & kWcrWde) && !(v & kWcrWde)) {
        violations_.Add(std::string(name_) +
                        ": WCR.WDE cleared after it was set; it stays set (write-once)");
        v |= kWcrWde;
      }
      if (!(wcr_ & kWcrWde) && (v & kWcrWde)) servicedAt_ = time_.seconds;
      wcr_ = v | kWcrSrs;
      return;
    case 0x2:
      if (lastService_ == 0x5555 && v == 0xAAAA) servicedAt_ = time_.seconds;
      lastService_ = v;
      return;
    case 0x6: wicr_ = v; return;
    case 0x8:
      if (!(wmcr_ & kWmcrPde) && (v & kWmcrPde)) {
        violations_.Add(std::string(name_) + ": WMCR.PDE set again; once cleared it stays clear");
      }
      wmcr_ &= v;
      return;
    default: return;
  }
}

// ---- USBPHY1 -----------------------------------------------------------------------

UsbPhyModel::UsbPhyModel() {
  for (size_t i = 0; i < kResetValueCount; ++i) {
    if (kResetValues[i].block == Block::UsbPhy) regs_[kResetValues[i].offset] = kResetValues[i].value;
  }
}

uint32_t UsbPhyModel::Read(uint32_t offset) {
  auto it = regs_.find(offset & ~0xFu);
  return it == regs_.end() ? 0 : it->second;
}

void UsbPhyModel::Write(uint32_t offset, uint32_t value) {
  auto it = regs_.find(offset & ~0xFu);
  if (it == regs_.end()) return;
  switch (offset & 0xF) {
    case 0x0: it->second = value; break;
    case 0x4: it->second |= value; break;   // SET
    case 0x8: it->second &= ~value; break;  // CLR
    case 0xC: it->second ^= value; break;   // TOG
    default: break;
  }
}

void UsbPhyModel::SetRomState() {
  regs_[0x00] = 0;
  regs_[0x30] = Set(Set(regs_[0x30], field::kPhyCtrlSftRst, 0), field::kPhyCtrlClkGate, 0);
}

std::string UsbPhyModel::Problem() const {
  const uint32_t ctrl = regs_.at(0x30), pwd = regs_.at(0x00);
  if (IsSet(ctrl, field::kPhyCtrlSftRst)) return "USBPHY1 is held in reset (CTRL.SFTRST)";
  if (IsSet(ctrl, field::kPhyCtrlClkGate)) return "USBPHY1's clocks are gated (CTRL.CLKGATE)";
  if (IsSet(pwd, field::kPhyPwdAll)) return "USBPHY1 is powered down (PWD " + Hex(pwd, 8) + ")";
  return "";
}

}  // namespace talvox::emu
