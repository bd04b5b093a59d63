// The register fields the models read and write, each declared once with its
// register, bit position and width, as the MIMXRT1052 register descriptions
// (SVD, the register header after the IMXRT1050 reference manual) give them;
// code reads them by name (Get, Set) instead of shifting by hand. The table
// kRegisterFields lists those of the registers in the reset table
// (kResetValues), so a test can check that each sits in a register of that
// table and that no two fields of a register overlap; the USB controller's
// registers, which the USB model holds itself, are declared here only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvox::emu {

enum class Block { Ccm, CcmAnalog, Iomuxc, Flexspi, Ocotp, Rtwdog, Wdog, Usb, UsbPhy };

struct RegisterField {
  Block block;
  uint32_t offset;  // of its register in the block
  uint32_t shift;
  uint32_t width;
  const char* name;
  constexpr uint32_t mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << shift;
  }
};

constexpr uint32_t Get(uint32_t value, const RegisterField& f) { return (value & f.mask()) >> f.shift; }
constexpr uint32_t Set(uint32_t value, const RegisterField& f, uint32_t x) {
  return (value & ~f.mask()) | ((x << f.shift) & f.mask());
}
constexpr bool IsSet(uint32_t value, const RegisterField& f) { return (value & f.mask()) != 0; }

namespace field {
// CCM.
inline constexpr RegisterField kCcsrPll3SwClkSel{Block::Ccm, 0x0C, 0, 1, "CCSR.PLL3_SW_CLK_SEL"};
inline constexpr RegisterField kCacrrArmPodf{Block::Ccm, 0x10, 0, 3, "CACRR.ARM_PODF"};
inline constexpr RegisterField kCbcdrSemcClkSel{Block::Ccm, 0x14, 6, 1, "CBCDR.SEMC_CLK_SEL"};
inline constexpr RegisterField kCbcdrSemcAltClkSel{Block::Ccm, 0x14, 7, 1, "CBCDR.SEMC_ALT_CLK_SEL"};
inline constexpr RegisterField kCbcdrIpgPodf{Block::Ccm, 0x14, 8, 2, "CBCDR.IPG_PODF"};
inline constexpr RegisterField kCbcdrAhbPodf{Block::Ccm, 0x14, 10, 3, "CBCDR.AHB_PODF"};
inline constexpr RegisterField kCbcdrPeriphClkSel{Block::Ccm, 0x14, 25, 1, "CBCDR.PERIPH_CLK_SEL"};
inline constexpr RegisterField kCbcdrPeriphClk2Podf{Block::Ccm, 0x14, 27, 3, "CBCDR.PERIPH_CLK2_PODF"};
inline constexpr RegisterField kCbcmrPeriphClk2Sel{Block::Ccm, 0x18, 12, 2, "CBCMR.PERIPH_CLK2_SEL"};
inline constexpr RegisterField kCbcmrPrePeriphClkSel{Block::Ccm, 0x18, 18, 2, "CBCMR.PRE_PERIPH_CLK_SEL"};
inline constexpr RegisterField kCscmr1FlexspiPodf{Block::Ccm, 0x1C, 23, 3, "CSCMR1.FLEXSPI_PODF"};
inline constexpr RegisterField kCscmr1FlexspiClkSel{Block::Ccm, 0x1C, 29, 2, "CSCMR1.FLEXSPI_CLK_SEL"};
// Clock gates, 2 bits each (00: off in every mode).
inline constexpr RegisterField kCcgr2Ocotp{Block::Ccm, 0x70, 12, 2, "CCGR2.CG6 (ocotp_ctrl)"};
inline constexpr RegisterField kCcgr3Wdog1{Block::Ccm, 0x74, 16, 2, "CCGR3.CG8 (wdog1)"};
inline constexpr RegisterField kCcgr5Wdog3{Block::Ccm, 0x7C, 4, 2, "CCGR5.CG2 (wdog3, RTWDOG)"};
inline constexpr RegisterField kCcgr5Wdog2{Block::Ccm, 0x7C, 10, 2, "CCGR5.CG5 (wdog2)"};
inline constexpr RegisterField kCcgr6Usboh3{Block::Ccm, 0x80, 0, 2, "CCGR6.CG0 (usboh3)"};
inline constexpr RegisterField kCcgr6Flexspi{Block::Ccm, 0x80, 10, 2, "CCGR6.CG5 (flexspi)"};
// CCM_ANALOG PLLs (PLL_USB1 at 0x10 shown; the other PLLs share the bits).
inline constexpr RegisterField kPllDivSelect{Block::CcmAnalog, 0x10, 0, 2, "PLL_USB1.DIV_SELECT"};
inline constexpr RegisterField kPllArmDivSelect{Block::CcmAnalog, 0x00, 0, 7, "PLL_ARM.DIV_SELECT"};
inline constexpr RegisterField kPllSysDivSelect{Block::CcmAnalog, 0x30, 0, 1, "PLL_SYS.DIV_SELECT"};
inline constexpr RegisterField kPllEnUsbClks{Block::CcmAnalog, 0x10, 6, 1, "PLL_USB1.EN_USB_CLKS"};
inline constexpr RegisterField kPllPower{Block::CcmAnalog, 0x10, 12, 1, "PLL_USB1.POWER"};
inline constexpr RegisterField kPllEnable{Block::CcmAnalog, 0x10, 13, 1, "PLL_USB1.ENABLE"};
inline constexpr RegisterField kPllBypass{Block::CcmAnalog, 0x10, 16, 1, "PLL_USB1.BYPASS"};
inline constexpr RegisterField kPllLock{Block::CcmAnalog, 0x10, 31, 1, "PLL_USB1.LOCK"};
// PFD_480 (PFD_528 alike): PFDn_FRAC at 8n, PFDn_CLKGATE at 8n + 7.
inline constexpr RegisterField kPfd0Frac{Block::CcmAnalog, 0xF0, 0, 6, "PFD_480.PFD0_FRAC"};
inline constexpr RegisterField kPfd0ClkGate{Block::CcmAnalog, 0xF0, 7, 1, "PFD_480.PFD0_CLKGATE"};
// IOMUXC pad control (SW_PAD_CTL_PAD_GPIO_SD_B1_00 shown).
inline constexpr RegisterField kPadPke{Block::Iomuxc, 0x3C4, 12, 1, "SW_PAD_CTL.PKE"};
inline constexpr RegisterField kPadPue{Block::Iomuxc, 0x3C4, 13, 1, "SW_PAD_CTL.PUE"};
inline constexpr RegisterField kPadPus{Block::Iomuxc, 0x3C4, 14, 2, "SW_PAD_CTL.PUS"};
inline constexpr RegisterField kMuxMode{Block::Iomuxc, 0x1D4, 0, 3, "SW_MUX_CTL.MUX_MODE"};
// OCOTP.
inline constexpr RegisterField kOcotpCtrlAddr{Block::Ocotp, 0x000, 0, 6, "HW_OCOTP_CTRL.ADDR"};
inline constexpr RegisterField kOcotpCtrlBusy{Block::Ocotp, 0x000, 8, 1, "HW_OCOTP_CTRL.BUSY"};
inline constexpr RegisterField kOcotpCtrlError{Block::Ocotp, 0x000, 9, 1, "HW_OCOTP_CTRL.ERROR"};
inline constexpr RegisterField kOcotpCtrlReload{Block::Ocotp, 0x000, 10, 1,
                                                "HW_OCOTP_CTRL.RELOAD_SHADOWS"};
inline constexpr RegisterField kOcotpCtrlWrUnlock{Block::Ocotp, 0x000, 16, 16, "HW_OCOTP_CTRL.WR_UNLOCK"};
inline constexpr RegisterField kOcotpStrobeProg{Block::Ocotp, 0x010, 0, 12, "HW_OCOTP_TIMING.STROBE_PROG"};
inline constexpr RegisterField kOcotpRelax{Block::Ocotp, 0x010, 12, 4, "HW_OCOTP_TIMING.RELAX"};
inline constexpr RegisterField kOcotpStrobeRead{Block::Ocotp, 0x010, 16, 6, "HW_OCOTP_TIMING.STROBE_READ"};
inline constexpr RegisterField kOcotpWait{Block::Ocotp, 0x010, 22, 6, "HW_OCOTP_TIMING.WAIT"};
inline constexpr RegisterField kOcotpRelaxProg{Block::Ocotp, 0x100, 0, 12, "HW_OCOTP_TIMING2.RELAX_PROG"};
inline constexpr RegisterField kOcotpRelaxRead{Block::Ocotp, 0x100, 16, 6, "HW_OCOTP_TIMING2.RELAX_READ"};
// RTWDOG CS.
inline constexpr RegisterField kCsUpdate{Block::Rtwdog, 0x0, 5, 1, "CS.UPDATE"};
inline constexpr RegisterField kCsEn{Block::Rtwdog, 0x0, 7, 1, "CS.EN"};
inline constexpr RegisterField kCsClk{Block::Rtwdog, 0x0, 8, 2, "CS.CLK"};
inline constexpr RegisterField kCsRcs{Block::Rtwdog, 0x0, 10, 1, "CS.RCS"};
inline constexpr RegisterField kCsUlk{Block::Rtwdog, 0x0, 11, 1, "CS.ULK"};
inline constexpr RegisterField kCsPres{Block::Rtwdog, 0x0, 12, 1, "CS.PRES"};
inline constexpr RegisterField kCsCmd32En{Block::Rtwdog, 0x0, 13, 1, "CS.CMD32EN"};
inline constexpr RegisterField kCsFlg{Block::Rtwdog, 0x0, 14, 1, "CS.FLG"};
inline constexpr RegisterField kToval{Block::Rtwdog, 0x8, 0, 16, "TOVAL"};
inline constexpr RegisterField kWin{Block::Rtwdog, 0xC, 0, 16, "WIN"};
// WDOG1/WDOG2.
inline constexpr RegisterField kWcrWde{Block::Wdog, 0x0, 2, 1, "WCR.WDE"};
inline constexpr RegisterField kWcrSrs{Block::Wdog, 0x0, 4, 1, "WCR.SRS"};
inline constexpr RegisterField kWcrWt{Block::Wdog, 0x0, 8, 8, "WCR.WT"};
inline constexpr RegisterField kWmcrPde{Block::Wdog, 0x8, 0, 1, "WMCR.PDE"};
// USBPHY1: PWD (every bit a power-down) and CTRL.
inline constexpr RegisterField kPhyPwdAll{Block::UsbPhy, 0x00, 10, 11,
                                          "PWD.TXPWDFS..RXPWDRX (every power-down)"};
inline constexpr RegisterField kPhyCtrlClkGate{Block::UsbPhy, 0x30, 30, 1, "CTRL.CLKGATE"};
inline constexpr RegisterField kPhyCtrlSftRst{Block::UsbPhy, 0x30, 31, 1, "CTRL.SFTRST"};
// USB OTG1 (device mode).
inline constexpr RegisterField kUsbCmdRs{Block::Usb, 0x140, 0, 1, "USBCMD.RS"};
inline constexpr RegisterField kUsbCmdRst{Block::Usb, 0x140, 1, 1, "USBCMD.RST"};
inline constexpr RegisterField kUsbCmdSutw{Block::Usb, 0x140, 13, 1, "USBCMD.SUTW"};
inline constexpr RegisterField kUsbStsUi{Block::Usb, 0x144, 0, 1, "USBSTS.UI"};
inline constexpr RegisterField kUsbStsPci{Block::Usb, 0x144, 2, 1, "USBSTS.PCI"};
inline constexpr RegisterField kUsbStsUri{Block::Usb, 0x144, 6, 1, "USBSTS.URI"};
inline constexpr RegisterField kDeviceAddrUsbAdra{Block::Usb, 0x154, 24, 1, "DEVICEADDR.USBADRA"};
inline constexpr RegisterField kDeviceAddrUsbAdr{Block::Usb, 0x154, 25, 7, "DEVICEADDR.USBADR"};
inline constexpr RegisterField kPortScPr{Block::Usb, 0x184, 8, 1, "PORTSC1.PR"};
inline constexpr RegisterField kUsbModeCm{Block::Usb, 0x1A8, 0, 2, "USBMODE.CM"};
inline constexpr RegisterField kEndptCtrlRxs{Block::Usb, 0x1C0, 0, 1, "ENDPTCTRL.RXS"};
inline constexpr RegisterField kEndptCtrlRxt{Block::Usb, 0x1C0, 2, 2, "ENDPTCTRL.RXT"};
inline constexpr RegisterField kEndptCtrlRxe{Block::Usb, 0x1C0, 7, 1, "ENDPTCTRL.RXE"};
inline constexpr RegisterField kEndptCtrlTxs{Block::Usb, 0x1C0, 16, 1, "ENDPTCTRL.TXS"};
inline constexpr RegisterField kEndptCtrlTxr{Block::Usb, 0x1C0, 22, 1, "ENDPTCTRL.TXR"};
inline constexpr RegisterField kEndptCtrlTxe{Block::Usb, 0x1C0, 23, 1, "ENDPTCTRL.TXE"};
}  // namespace field

extern const RegisterField kRegisterFields[];
extern const size_t kRegisterFieldCount;

}  // namespace talvox::emu
