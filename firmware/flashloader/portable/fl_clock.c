#include "fl_clock.h"

#define BYPASS (1u << 16)

static uint32_t pll_arm_hz(uint32_t reg) {
  if (reg & BYPASS) return FL_OSC_HZ;
  return FL_OSC_HZ / 2u * (reg & 0x7Fu); /* Fout = Fin * DIV_SELECT / 2 */
}

static uint32_t pll_sys_hz(uint32_t reg) {
  if (reg & BYPASS) return FL_OSC_HZ;
  return (reg & 1u) ? 528000000u : 480000000u;
}

static uint32_t pll_usb1_hz(uint32_t reg) {
  if (reg & BYPASS) return FL_OSC_HZ;
  return (reg & 2u) ? 528000000u : 480000000u;
}

/* A phase fractional divider: PLL * 18 / FRAC, FRAC in 12..35. */
static uint32_t pfd_hz(uint32_t pll_hz, uint32_t pfd_reg, unsigned index) {
  uint32_t frac = (pfd_reg >> (8u * index)) & 0x3Fu;
  if (frac < 12u) frac = 12u;
  return (uint32_t)((uint64_t)pll_hz * 18u / frac);
}

static uint32_t periph_hz(const fl_clock_registers *r) {
  if ((r->cbcdr >> 25) & 1u) {
    uint32_t source;
    switch ((r->cbcmr >> 12) & 3u) {
      case 0: source = pll_usb1_hz(r->pll_usb1); break;
      case 1: source = FL_OSC_HZ; break;
      default: source = FL_OSC_HZ; break; /* PLL2 bypass clock: the oscillator */
    }
    return source / (((r->cbcdr >> 27) & 7u) + 1u);
  }
  switch ((r->cbcmr >> 18) & 3u) {
    case 0: return pll_sys_hz(r->pll_sys);
    case 1: return pfd_hz(pll_sys_hz(r->pll_sys), r->pfd_528, 2);
    case 2: return pfd_hz(pll_sys_hz(r->pll_sys), r->pfd_528, 0);
    default: return pll_arm_hz(r->pll_arm) / ((r->cacrr & 7u) + 1u);
  }
}

uint32_t fl_clock_ahb_hz(const fl_clock_registers *r) {
  return periph_hz(r) / (((r->cbcdr >> 10) & 7u) + 1u);
}

uint32_t fl_clock_ipg_hz(const fl_clock_registers *r) {
  return fl_clock_ahb_hz(r) / (((r->cbcdr >> 8) & 3u) + 1u);
}

/* Clock cycles covering ns nanoseconds, rounded up. */
static uint32_t cycles(uint32_t ns, uint32_t hz) {
  uint32_t khz = hz / 1000u;
  return (uint32_t)(((uint64_t)ns * khz + 999999u) / 1000000u);
}

static uint32_t clamp(uint32_t value, uint32_t max) { return value > max ? max : value; }

/* A count field holding `clocks` - 1, at least 0. */
static uint32_t count_of(uint32_t clocks) { return clocks > 0 ? clocks - 1u : 0u; }

fl_ocotp_timing_words fl_ocotp_timing(uint32_t ipg_hz, uint32_t timing2_now) {
  fl_ocotp_timing_words words;
  uint32_t relax = clamp(count_of(cycles(FL_OCOTP_RELAX_NS, ipg_hz)), 0xFu);
  /* RELAX_PROG and RELAX_READ take the same count as RELAX (their fields are
   * wider, so it always fits); the strobes cover it on both sides. */
  uint32_t strobe_prog = cycles(FL_OCOTP_PROGRAM_NS, ipg_hz) + 2u * (relax + 1u) - 1u;
  uint32_t strobe_read = cycles(FL_OCOTP_READ_NS, ipg_hz) + 2u * (relax + 1u) - 1u;
  uint32_t wait = count_of(cycles(FL_OCOTP_WAIT_NS, ipg_hz));
  words.timing = clamp(strobe_prog, 0xFFFu) | relax << 12 | clamp(strobe_read, 0x3Fu) << 16 |
                 clamp(wait, 0x3Fu) << 22;
  words.timing2 = (timing2_now & FL_OCOTP_TIMING2_RELAX1_MASK) | relax | relax << 16;
  return words;
}
