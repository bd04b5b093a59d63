/* Clock arithmetic from clock-control register values: which frequency the
 * peripheral bus (ipg clock) runs at, and the fuse controller's timing word
 * for it. Portable: the board reads the registers, this file only computes. */
#ifndef FL_CLOCK_H
#define FL_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fl_clock_registers {
  uint32_t cacrr;    /* CCM_CACRR: ARM_PODF */
  uint32_t cbcdr;    /* CCM_CBCDR: PERIPH_CLK_SEL, PERIPH_CLK2_PODF, AHB_PODF, IPG_PODF */
  uint32_t cbcmr;    /* CCM_CBCMR: PRE_PERIPH_CLK_SEL, PERIPH_CLK2_SEL */
  uint32_t pll_arm;  /* CCM_ANALOG_PLL_ARM */
  uint32_t pll_sys;  /* CCM_ANALOG_PLL_SYS */
  uint32_t pll_usb1; /* CCM_ANALOG_PLL_USB1 */
  uint32_t pfd_528;  /* CCM_ANALOG_PFD_528 */
  uint32_t pfd_480;  /* CCM_ANALOG_PFD_480 */
} fl_clock_registers;

#define FL_OSC_HZ 24000000u

uint32_t fl_clock_ahb_hz(const fl_clock_registers *r);
uint32_t fl_clock_ipg_hz(const fl_clock_registers *r);

/* HW_OCOTP_TIMING for a fuse controller clocked at ipg_hz: STROBE_PROG
 * (bits 11:0) covers the 10 us program pulse, RELAX (15:12) 20 ns, STROBE_READ
 * (21:16) 40 ns, WAIT (27:22) 20 ns, each rounded up to whole clocks; the
 * strobes also cover a relax interval on both sides. */
uint32_t fl_ocotp_timing(uint32_t ipg_hz);
#define FL_OCOTP_PROGRAM_NS 10000u
#define FL_OCOTP_RELAX_NS 20u
#define FL_OCOTP_READ_NS 40u
#define FL_OCOTP_WAIT_NS 20u

#ifdef __cplusplus
}
#endif

#endif
