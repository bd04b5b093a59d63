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

/* The fuse controller's two timing registers for a controller clocked at
 * ipg_hz. HW_OCOTP_TIMING: STROBE_PROG (11:0), RELAX (15:12), STROBE_READ
 * (21:16), WAIT (27:22); HW_OCOTP_TIMING2: RELAX_PROG (11:0), RELAX_READ
 * (21:16), RELAX1 (28:22). The program pulse is ((STROBE_PROG + 1) -
 * 2 * (RELAX_PROG + 1)) clocks and the read strobe ((STROBE_READ + 1) -
 * 2 * (RELAX_READ + 1)) clocks, so both strobes are computed with the relax
 * counts that the same call puts in TIMING2. Limits of this controller: a
 * program pulse of 9 to 11 us, relax times of at least 100 ns, a wait of at
 * least 150 ns, a read strobe above 40 ns; each count is rounded up.
 * RELAX1 is not touched: timing2 carries the bits of `timing2_now` there. */
typedef struct fl_ocotp_timing_words {
  uint32_t timing;
  uint32_t timing2;
} fl_ocotp_timing_words;
fl_ocotp_timing_words fl_ocotp_timing(uint32_t ipg_hz, uint32_t timing2_now);
#define FL_OCOTP_PROGRAM_NS 10000u
#define FL_OCOTP_RELAX_NS 100u
#define FL_OCOTP_READ_NS 50u
#define FL_OCOTP_WAIT_NS 150u
#define FL_OCOTP_TIMING2_RELAX1_MASK (0x7Fu << 22)

#ifdef __cplusplus
}
#endif

#endif
