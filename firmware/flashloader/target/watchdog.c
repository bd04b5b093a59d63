/* The chip's three watchdogs. Which of them the boot ROM leaves running is
 * not ours to know: RTWDOG is enabled at reset with a time-out of tens of
 * milliseconds, and the power-down counters of WDOG1 and WDOG2 pull WDOG_B
 * 16 s after reset. Whatever can be switched off is switched off at start;
 * whatever cannot (a configuration already locked, a write-once enable
 * already set) is refreshed from every wait loop through watchdog_service. */
#include <stdint.h>

#include "board.h"
#include "imxrt1052.h"

uint8_t watchdog_refresh_needed;
static uint8_t refresh_rtwdog;
static uint8_t refresh_wdog1;
static uint8_t refresh_wdog2;

/* RTWDOG takes its unlock and refresh words as one 32-bit write when CMD32EN
 * is set, as two 16-bit writes otherwise. */
static void rtwdog_command(uint32_t word) {
  if (RTWDOG_CS & RTWDOG_CS_CMD32EN) {
    RTWDOG_CNT = word;
  } else {
    REG16(RTWDOG_BASE + 0x4u) = (uint16_t)word;
    REG16(RTWDOG_BASE + 0x4u) = (uint16_t)(word >> 16);
  }
}

static uint8_t wdog_setup(uint32_t base) {
  /* Power-down counter off (the bit is write-once; 0 stays 0). */
  WDOG_WMCR(base) = 0;
  /* WDE cannot be cleared again once set: such a watchdog needs service. */
  return (WDOG_WCR(base) & WDOG_WCR_WDE) != 0;
}

static void wdog_service(uint32_t base) {
  WDOG_WSR(base) = WDOG_WSR_KEY1;
  WDOG_WSR(base) = WDOG_WSR_KEY2;
}

void watchdog_setup(void) {
  /* A watchdog whose clock gate is off takes no register access (and keeps
   * counting where its counter runs on its own clock): every gate on first. */
  CCM_CCGR3 |= CCM_CG_ON << CCM_CCGR3_WDOG1_SHIFT;
  CCM_CCGR5 |= CCM_CG_ON << CCM_CCGR5_WDOG2_SHIFT | CCM_CG_ON << CCM_CCGR5_WDOG3_SHIFT;
  refresh_wdog1 = wdog_setup(WDOG1_BASE);
  refresh_wdog2 = wdog_setup(WDOG2_BASE);

  if (RTWDOG_CS & RTWDOG_CS_EN) {
    /* A refresh first, so that the time-out cannot strike during the unlock. */
    rtwdog_command(RTWDOG_REFRESH_KEY);
    if (RTWDOG_CS & RTWDOG_CS_UPDATE) {
      uint32_t polls;
      rtwdog_command(RTWDOG_UNLOCK_KEY);
      for (polls = 0; polls < BOARD_POLL_LIMIT && !(RTWDOG_CS & RTWDOG_CS_ULK); ++polls) {
      }
      /* The new configuration must follow the unlock within 128 bus clocks:
       * straight-line stores. UPDATE stays set so that a later image can do
       * the same. */
      RTWDOG_TOVAL = 0xFFFFu;
      RTWDOG_CS = (RTWDOG_CS & ~RTWDOG_CS_EN) | RTWDOG_CS_UPDATE;
      for (polls = 0; polls < BOARD_POLL_LIMIT && !(RTWDOG_CS & RTWDOG_CS_RCS); ++polls) {
      }
    }
    refresh_rtwdog = (RTWDOG_CS & RTWDOG_CS_EN) != 0;
  }
  watchdog_refresh_needed = (uint8_t)(refresh_rtwdog | refresh_wdog1 | refresh_wdog2);
}

void watchdog_refresh(void) {
  if (refresh_rtwdog) rtwdog_command(RTWDOG_REFRESH_KEY);
  if (refresh_wdog1) wdog_service(WDOG1_BASE);
  if (refresh_wdog2) wdog_service(WDOG2_BASE);
}
