/* The i.MX RT1052 registers this flashloader touches, written down from the
 * chip's reference manual (addresses, offsets and bit positions). Only what
 * is used; names follow the manual's register and field names. */
#ifndef IMXRT1052_H
#define IMXRT1052_H

#include <stdint.h>

#define REG32(address) (*(volatile uint32_t *)(address))
#define REG16(address) (*(volatile uint16_t *)(address))

/* ---- CCM: clock controller ---------------------------------------------- */
#define CCM_BASE 0x400FC000u
#define CCM_CACRR REG32(CCM_BASE + 0x010u) /* also the flashloader's mode register */
#define CCM_CBCDR REG32(CCM_BASE + 0x014u)
#define CCM_CBCMR REG32(CCM_BASE + 0x018u)
#define CCM_CSCMR1 REG32(CCM_BASE + 0x01Cu)
#define CCM_CCGR2 REG32(CCM_BASE + 0x070u)
#define CCM_CCGR3 REG32(CCM_BASE + 0x074u)
#define CCM_CCGR5 REG32(CCM_BASE + 0x07Cu)
#define CCM_CCGR6 REG32(CCM_BASE + 0x080u)
#define CCM_CSCMR1_FLEXSPI_PODF_SHIFT 23u /* 3 bits: divide by PODF + 1 */
#define CCM_CSCMR1_FLEXSPI_PODF_MASK (7u << 23)
#define CCM_CSCMR1_FLEXSPI_CLK_SEL_SHIFT 29u /* 2 bits; 3: PLL3 PFD0 */
#define CCM_CSCMR1_FLEXSPI_CLK_SEL_MASK (3u << 29)
#define CCM_CCGR2_OCOTP_SHIFT 12u  /* CG6: ocotp_ctrl */
#define CCM_CCGR6_FLEXSPI_SHIFT 10u /* CG5: flexspi */
#define CCM_CCGR6_USBOH3_SHIFT 0u   /* CG0: usboh3, the USB controllers */
#define CCM_CCGR3_WDOG1_SHIFT 16u   /* CG8: wdog1 */
#define CCM_CCGR5_WDOG3_SHIFT 4u    /* CG2: wdog3, the RTWDOG */
#define CCM_CCGR5_WDOG2_SHIFT 10u   /* CG5: wdog2 */
#define CCM_CG_ON 3u                /* clock on in run, wait and stop */

/* ---- CCM_ANALOG: PLLs and phase fractional dividers --------------------- */
#define CCM_ANALOG_BASE 0x400D8000u
#define CCM_ANALOG_PLL_ARM REG32(CCM_ANALOG_BASE + 0x000u)
#define CCM_ANALOG_PLL_USB1 REG32(CCM_ANALOG_BASE + 0x010u)
#define CCM_ANALOG_PLL_USB1_SET REG32(CCM_ANALOG_BASE + 0x014u)
#define CCM_ANALOG_PLL_USB1_CLR REG32(CCM_ANALOG_BASE + 0x018u)
#define CCM_ANALOG_PLL_SYS REG32(CCM_ANALOG_BASE + 0x030u)
#define CCM_ANALOG_PFD_480 REG32(CCM_ANALOG_BASE + 0x0F0u)
#define CCM_ANALOG_PFD_528 REG32(CCM_ANALOG_BASE + 0x100u)
#define CCM_ANALOG_PFD_480_PFD0_FRAC_MASK 0x3Fu
/* PLL_USB1 (PLL3): reset value 0x00012000, enabled but powered down and
 * bypassed; LOCK shows once the powered loop has settled. */
#define CCM_ANALOG_PLL_USB1_EN_USB_CLKS (1u << 6)
#define CCM_ANALOG_PLL_USB1_POWER (1u << 12)
#define CCM_ANALOG_PLL_USB1_ENABLE (1u << 13)
#define CCM_ANALOG_PLL_USB1_BYPASS (1u << 16)
#define CCM_ANALOG_PLL_USB1_LOCK (1u << 31)
#define CCM_ANALOG_PFD_480_PFD0_CLKGATE (1u << 7)

/* ---- USBPHY1: the OTG1 transceiver. Reset: CTRL 0xC0000000 (SFTRST and
 * CLKGATE set), PWD 0x001E1C00 (powered down). SET/CLR aliases at +4/+8. */
#define USBPHY1_BASE 0x400D9000u
#define USBPHY1_PWD REG32(USBPHY1_BASE + 0x000u)
#define USBPHY1_CTRL REG32(USBPHY1_BASE + 0x030u)
#define USBPHY1_CTRL_CLR REG32(USBPHY1_BASE + 0x038u)
#define USBPHY_CTRL_SFTRST (1u << 31)
#define USBPHY_CTRL_CLKGATE (1u << 30)

/* ---- IOMUXC: pin multiplexing and pad control ---------------------------- */
#define IOMUXC_BASE 0x401F8000u
/* GPIO_SD_B1_05 .. GPIO_SD_B1_11: FlexSPI port A DQS, SS0_B, SCLK, DATA0..3 */
#define IOMUXC_MUX_GPIO_SD_B1(n) REG32(IOMUXC_BASE + 0x1D4u + 4u * (n))
#define IOMUXC_PAD_GPIO_SD_B1(n) REG32(IOMUXC_BASE + 0x3C4u + 4u * (n))
/* Input select (daisy) registers of FlexSPI port A: which pad group feeds
 * the controller's input. 0 selects the GPIO_SD_B1 pins, 1 the secondary
 * group on GPIO_AD_B1 (MIMXRT1052 register header, IOMUXC
 * FLEXSPIA_*_SELECT_INPUT). */
#define IOMUXC_FLEXSPIA_DQS_SELECT_INPUT REG32(IOMUXC_BASE + 0x4A4u)
#define IOMUXC_FLEXSPIA_DATA_SELECT_INPUT(n) REG32(IOMUXC_BASE + 0x4A8u + 4u * (n))
#define IOMUXC_FLEXSPIA_SCK_SELECT_INPUT REG32(IOMUXC_BASE + 0x4C8u)
#define IOMUXC_SELECT_SD_B1 0u
#define IOMUXC_MUX_ALT1 1u
#define IOMUXC_MUX_SION (1u << 4)
/* PAD_CTL fields: SRE bit 0, DSE 5:3, SPEED 7:6, ODE 11, PKE 12, PUE 13, PUS 15:14, HYS 16 */
#define IOMUXC_PAD_SRE (1u << 0)
#define IOMUXC_PAD_DSE(x) ((uint32_t)(x) << 3)
#define IOMUXC_PAD_SPEED(x) ((uint32_t)(x) << 6)
#define IOMUXC_PAD_PKE (1u << 12)
#define IOMUXC_PAD_PUE (1u << 13)           /* 1: pull, 0: keeper */
#define IOMUXC_PAD_PUS(x) ((uint32_t)(x) << 14) /* 1: 47 kOhm pull-up */

/* ---- FlexSPI ---------------------------------------------------------------- */
#define FLEXSPI_BASE 0x402A8000u
#define FLEXSPI_MCR0 REG32(FLEXSPI_BASE + 0x000u)
#define FLEXSPI_MCR1 REG32(FLEXSPI_BASE + 0x004u)
#define FLEXSPI_MCR2 REG32(FLEXSPI_BASE + 0x008u)
#define FLEXSPI_AHBCR REG32(FLEXSPI_BASE + 0x00Cu)
#define FLEXSPI_INTEN REG32(FLEXSPI_BASE + 0x010u)
#define FLEXSPI_INTR REG32(FLEXSPI_BASE + 0x014u)
#define FLEXSPI_LUTKEY REG32(FLEXSPI_BASE + 0x018u)
#define FLEXSPI_LUTCR REG32(FLEXSPI_BASE + 0x01Cu)
#define FLEXSPI_FLSHA1CR0 REG32(FLEXSPI_BASE + 0x060u)
#define FLEXSPI_FLSHA2CR0 REG32(FLEXSPI_BASE + 0x064u)
#define FLEXSPI_FLSHB1CR0 REG32(FLEXSPI_BASE + 0x068u)
#define FLEXSPI_FLSHB2CR0 REG32(FLEXSPI_BASE + 0x06Cu)
#define FLEXSPI_FLSHA1CR1 REG32(FLEXSPI_BASE + 0x070u)
#define FLEXSPI_FLSHA1CR2 REG32(FLEXSPI_BASE + 0x080u)
#define FLEXSPI_IPCR0 REG32(FLEXSPI_BASE + 0x0A0u)
#define FLEXSPI_IPCR1 REG32(FLEXSPI_BASE + 0x0A4u)
#define FLEXSPI_IPCMD REG32(FLEXSPI_BASE + 0x0B0u)
#define FLEXSPI_IPRXFCR REG32(FLEXSPI_BASE + 0x0B8u)
#define FLEXSPI_IPTXFCR REG32(FLEXSPI_BASE + 0x0BCu)
#define FLEXSPI_DLLACR REG32(FLEXSPI_BASE + 0x0C0u)
#define FLEXSPI_STS0 REG32(FLEXSPI_BASE + 0x0E0u)
#define FLEXSPI_IPRXFSTS REG32(FLEXSPI_BASE + 0x0F0u)
#define FLEXSPI_RFDR(n) REG32(FLEXSPI_BASE + 0x100u + 4u * (n))
#define FLEXSPI_TFDR(n) REG32(FLEXSPI_BASE + 0x180u + 4u * (n))
#define FLEXSPI_LUT(n) REG32(FLEXSPI_BASE + 0x200u + 4u * (n))

#define FLEXSPI_MCR0_SWRESET (1u << 0)
#define FLEXSPI_MCR0_MDIS (1u << 1)
#define FLEXSPI_MCR0_RXCLKSRC_SHIFT 4u /* 0: dummy read strobe looped back internally */
/* Set at reset: the RX / TX FIFO is read / written by the AHB bus, and IP-bus
 * reads of RFDR give 0 while IP writes to TFDR are dropped. */
#define FLEXSPI_MCR0_ARDFEN (1u << 6)
#define FLEXSPI_MCR0_ATDFEN (1u << 7)
#define FLEXSPI_INTR_IPCMDDONE (1u << 0)
#define FLEXSPI_INTR_IPCMDGE (1u << 1)
#define FLEXSPI_INTR_IPCMDERR (1u << 3)
#define FLEXSPI_INTR_IPRXWA (1u << 5)
#define FLEXSPI_INTR_IPTXWE (1u << 6)
#define FLEXSPI_INTR_SEQTIMEOUT (1u << 11)
#define FLEXSPI_LUTKEY_VALUE 0x5AF05AF0u
#define FLEXSPI_LUTCR_LOCK (1u << 0)
#define FLEXSPI_LUTCR_UNLOCK (1u << 1)
#define FLEXSPI_IPCR1_IDATSZ(x) ((uint32_t)(x)&0xFFFFu)
#define FLEXSPI_IPCR1_ISEQID(x) (((uint32_t)(x)&0xFu) << 16)
#define FLEXSPI_IPCMD_TRG (1u << 0)
#define FLEXSPI_IPRXFCR_CLRIPRXF (1u << 0)
#define FLEXSPI_IPRXFCR_RXWMRK(x) (((uint32_t)(x)&0x3Fu) << 2) /* (x + 1) * 8 bytes */
#define FLEXSPI_IPTXFCR_CLRIPTXF (1u << 0)
#define FLEXSPI_IPTXFCR_TXWMRK(x) (((uint32_t)(x)&0x1Fu) << 2) /* (x + 1) * 8 bytes */
#define FLEXSPI_IPRXFSTS_FILL(v) ((v)&0xFFu)                    /* in 8-byte units */
#define FLEXSPI_STS0_SEQIDLE (1u << 0)
#define FLEXSPI_STS0_ARBIDLE (1u << 1)
#define FLEXSPI_DLLACR_OVRDEN (1u << 8)

/* LUT instructions: opcode 15:10, pads 9:8 (0: one pad), operand 7:0; two per
 * word, the first in the low half. */
#define LUT_INSTR(opcode, pads, operand) \
  ((uint32_t)(((uint32_t)(opcode) << 10) | ((uint32_t)(pads) << 8) | (uint32_t)(operand)))
#define LUT_PAIR(a, b) ((uint32_t)(a) | ((uint32_t)(b) << 16))
#define LUT_STOP 0x00u
#define LUT_CMD_SDR 0x01u
#define LUT_RADDR_SDR 0x02u
#define LUT_WRITE_SDR 0x08u
#define LUT_READ_SDR 0x09u
#define LUT_DUMMY_SDR 0x0Cu
#define LUT_PAD1 0u
#define LUT_PAD4 2u

/* ---- OCOTP: one-time programmable fuses ---------------------------------- */
#define OCOTP_BASE 0x401F4000u
#define OCOTP_CTRL REG32(OCOTP_BASE + 0x000u)
#define OCOTP_CTRL_SET REG32(OCOTP_BASE + 0x004u)
#define OCOTP_CTRL_CLR REG32(OCOTP_BASE + 0x008u)
#define OCOTP_TIMING REG32(OCOTP_BASE + 0x010u)
#define OCOTP_DATA REG32(OCOTP_BASE + 0x020u)
#define OCOTP_TIMING2 REG32(OCOTP_BASE + 0x100u)
#define OCOTP_SHADOW(index) REG32(OCOTP_BASE + 0x400u + 0x10u * (index))
#define OCOTP_CTRL_ADDR_MASK 0x3Fu
#define OCOTP_CTRL_BUSY (1u << 8)
#define OCOTP_CTRL_ERROR (1u << 9)
#define OCOTP_CTRL_RELOAD_SHADOWS (1u << 10)
#define OCOTP_CTRL_WR_UNLOCK_SHIFT 16u
#define OCOTP_CTRL_WR_UNLOCK_KEY 0x3E77u

/* ---- USB OTG1: the device controller (EHCI-style register set) ------------ */
#define USB1_BASE 0x402E0000u
#define USB_USBCMD REG32(USB1_BASE + 0x140u)
#define USB_USBSTS REG32(USB1_BASE + 0x144u)
#define USB_USBINTR REG32(USB1_BASE + 0x148u)
#define USB_DEVICEADDR REG32(USB1_BASE + 0x154u)
#define USB_ENDPTLISTADDR REG32(USB1_BASE + 0x158u)
#define USB_PORTSC1 REG32(USB1_BASE + 0x184u)
#define USB_USBMODE REG32(USB1_BASE + 0x1A8u)
#define USB_ENDPTSETUPSTAT REG32(USB1_BASE + 0x1ACu)
#define USB_ENDPTPRIME REG32(USB1_BASE + 0x1B0u)
#define USB_ENDPTFLUSH REG32(USB1_BASE + 0x1B4u)
#define USB_ENDPTSTAT REG32(USB1_BASE + 0x1B8u)
#define USB_ENDPTCOMPLETE REG32(USB1_BASE + 0x1BCu)
#define USB_ENDPTCTRL(n) REG32(USB1_BASE + 0x1C0u + 4u * (n))

#define USB_USBCMD_RS (1u << 0)
#define USB_USBCMD_RST (1u << 1)
#define USB_USBCMD_SUTW (1u << 13)
#define USB_USBCMD_ITC_MASK (0xFFu << 16)
#define USB_USBSTS_UI (1u << 0)
#define USB_USBSTS_UEI (1u << 1)
#define USB_USBSTS_PCI (1u << 2)
#define USB_USBSTS_URI (1u << 6)
#define USB_USBSTS_SLI (1u << 8)
#define USB_DEVICEADDR_USBADRA (1u << 24)
#define USB_DEVICEADDR_USBADR_SHIFT 25u
#define USB_PORTSC1_PR (1u << 8)
#define USB_USBMODE_CM_DEVICE 2u
#define USB_USBMODE_SLOM (1u << 3)
#define USB_ENDPT_RX(n) (1u << (n))        /* OUT direction bits (PERB, ERCE, ...) */
#define USB_ENDPT_TX(n) (1u << (16u + (n))) /* IN direction bits (PETB, ETCE, ...) */
#define USB_ENDPTCTRL_RXS (1u << 0)
#define USB_ENDPTCTRL_RXT_SHIFT 2u
#define USB_ENDPTCTRL_RXR (1u << 6)
#define USB_ENDPTCTRL_RXE (1u << 7)
#define USB_ENDPTCTRL_TXS (1u << 16)
#define USB_ENDPTCTRL_TXT_SHIFT 18u
#define USB_ENDPTCTRL_TXR (1u << 22)
#define USB_ENDPTCTRL_TXE (1u << 23)
#define USB_ENDPT_TYPE_CONTROL 0u
#define USB_ENDPT_TYPE_BULK 2u
#define USB_ENDPT_TYPE_INTERRUPT 3u

/* Device queue head (48 bytes used of 64, list aligned to 2 KB) and transfer
 * descriptor (28 bytes used of 32, aligned to 32 bytes). */
#define USB_QH_MAX_PACKET_SHIFT 16u
#define USB_QH_IOS (1u << 15)
#define USB_QH_ZLT (1u << 29) /* 1: no automatic zero-length packet */
#define USB_DTD_TERMINATE 1u
#define USB_DTD_TOTAL_SHIFT 16u
#define USB_DTD_IOC (1u << 15)
#define USB_DTD_ACTIVE (1u << 7)
#define USB_DTD_HALTED (1u << 6)
#define USB_DTD_BUFFER_ERROR (1u << 5)
#define USB_DTD_TRANSACTION_ERROR (1u << 3)

/* ---- WDOG1, WDOG2: 16-bit registers; WDOG1's software reset resets the chip */
#define WDOG1_BASE 0x400B8000u
#define WDOG2_BASE 0x400D0000u
#define WDOG_WCR(base) REG16((base) + 0x0u)
#define WDOG_WSR(base) REG16((base) + 0x2u)
#define WDOG_WMCR(base) REG16((base) + 0x8u)
#define WDOG1_WCR WDOG_WCR(WDOG1_BASE)
#define WDOG_WCR_WDE (1u << 2)  /* write-once: a running watchdog stays running */
#define WDOG_WCR_SRS (1u << 4)  /* writing 0 asserts a software reset */
#define WDOG_WMCR_PDE (1u << 0) /* power-down counter: set at reset, 16 s to WDOG_B */
#define WDOG_WSR_KEY1 0x5555u
#define WDOG_WSR_KEY2 0xAAAAu

/* ---- RTWDOG: enabled at reset (CS 0x00002980: EN, LPO clock, CMD32EN) ---- */
#define RTWDOG_BASE 0x400BC000u
#define RTWDOG_CS REG32(RTWDOG_BASE + 0x0u)
#define RTWDOG_CNT REG32(RTWDOG_BASE + 0x4u)
#define RTWDOG_TOVAL REG32(RTWDOG_BASE + 0x8u)
#define RTWDOG_CS_UPDATE (1u << 5) /* 0: the configuration can no longer change */
#define RTWDOG_CS_EN (1u << 7)
#define RTWDOG_CS_RCS (1u << 10)
#define RTWDOG_CS_ULK (1u << 11)
#define RTWDOG_CS_CMD32EN (1u << 13)
#define RTWDOG_UNLOCK_KEY 0xD928C520u
#define RTWDOG_REFRESH_KEY 0xB480A602u

/* ---- System control block --------------------------------------------------- */
#define SCB_AIRCR REG32(0xE000ED0Cu)
#define SCB_AIRCR_RESET (0x05FA0000u | (1u << 2)) /* VECTKEY, SYSRESETREQ */

#endif
