/* The flashloader's main loop: take over the USB controller, set up the
 * serial flash controller, then answer output reports forever. */
#include <stdint.h>

#include "board.h"
#include "fl_clock.h"
#include "fl_dispatch.h"
#include "imxrt1052.h"

static fl_dispatcher dispatcher;
static uint8_t report[FL_OUTPUT_REPORT_SIZE];

static int send(void *context, const uint8_t *input) {
  (void)context;
  return usb_send_input(input);
}

static int read_register(void *context, uint32_t address, uint32_t *value) {
  (void)context;
  /* Only the mode register: reading an arbitrary address can fault the bus. */
  if (address != FL_MODE_REGISTER) return 1;
  *value = CCM_CACRR;
  return 0;
}

static uint32_t read_fuse(void *context, uint32_t index, uint32_t *value) {
  (void)context;
  return ocotp_read(index, value);
}

static uint32_t program_fuse(void *context, uint32_t index, uint32_t value) {
  (void)context;
  return ocotp_program(index, value);
}

static void restart(void *context) {
  (void)context;
  usb_finish_and_detach();
  chip_reset();
}

#ifdef FL_FUSE_DRY_RUN
#define FUSE_DRY_RUN 1
#else
#define FUSE_DRY_RUN 0
#endif
static void measure_core_clock(void);

static const fl_board board = {0, send, read_register, read_fuse, program_fuse, restart, FUSE_DRY_RUN};
static fl_nor nor = {flexspi_transfer, 0, BOARD_NOR_POLL_LIMIT, board_wait_us, usb_service,
                     BOARD_NOR_POLL_US, 0, 0, 0, 0, 0, 0};

void fl_main(void) {
  watchdog_setup();
  measure_core_clock();
  flexspi_setup();
  /* Before anything identifies the flash: the running firmware may have
   * left it in any of its modes. A failed transfer shows in READ_FLASH_ID. */
  (void)fl_nor_power_on(&nor);
  usb_takeover();
  fl_dispatch_init(&dispatcher, &board, &nor);
  for (;;) {
    uint32_t length;
    usb_poll();
    length = usb_take_report(report, sizeof report);
    if (length != 0) fl_dispatch_output_report(&dispatcher, report, length);
  }
}

/* Runs of 32 NOPs: a core clock each at most (the core issues up to two a
 * clock), and few loop branches. */
#define NOP4 "nop\nnop\nnop\nnop\n"
void board_delay(uint32_t cycles) {
  while (cycles != 0) {
    uint32_t n = cycles < 4096u ? cycles : 4096u;
    cycles -= n;
    watchdog_service();
    for (n = (n + 31u) / 32u; n != 0; --n) {
      __asm volatile(NOP4 NOP4 NOP4 NOP4 NOP4 NOP4 NOP4 NOP4);
    }
  }
}

/* Core clocks in a microsecond, from the clock tree as it is at start (the
 * core runs on the AHB clock; nothing here changes it later). Until then,
 * the 600 MHz maximum. */
static uint32_t core_mhz = 600;

void board_read_clocks(fl_clock_registers *r) {
  r->cacrr = CCM_CACRR;
  r->cbcdr = CCM_CBCDR;
  r->cbcmr = CCM_CBCMR;
  r->pll_arm = CCM_ANALOG_PLL_ARM;
  r->pll_sys = CCM_ANALOG_PLL_SYS;
  r->pll_usb1 = CCM_ANALOG_PLL_USB1;
  r->pfd_528 = CCM_ANALOG_PFD_528;
  r->pfd_480 = CCM_ANALOG_PFD_480;
}

static void measure_core_clock(void) {
  fl_clock_registers r;
  uint32_t mhz;
  board_read_clocks(&r);
  mhz = fl_clock_ahb_hz(&r) / 1000000u;
  core_mhz = mhz == 0 ? 1u : mhz > 600u ? 600u : mhz;
}

/* Twice the core clocks: at least that long even with two NOPs a clock. */
void board_wait_us(void *context, uint32_t us) {
  (void)context;
  board_delay(2u * core_mhz * us);
}

void chip_reset(void) {
  /* The watchdog's software reset signal resets the whole chip, which then
   * boots as its boot mode and fuses say; the core's own reset request is the
   * fallback. */
  WDOG1_WCR = (uint16_t)(WDOG1_WCR & ~WDOG_WCR_SRS);
  board_wait_us(0, 1000);
  SCB_AIRCR = SCB_AIRCR_RESET;
  for (;;) {
  }
}
