/* The chip-side services of the flashloader: USB device, FlexSPI, fuses,
 * reset. Everything here touches registers; the portable layers above call
 * it through fl_board and fl_nor. */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#include "fl_clock.h"
#include "fl_nor.h"

/* Busy-wait bounds, counted in register polls. The core runs at up to
 * 600 MHz and a poll of a peripheral register costs tens of core clocks, so
 * 2^24 polls last well above a second: longer than any wait that can end. */
#define BOARD_POLL_LIMIT (1u << 24)
/* NOR status polls: each is a whole serial frame (at least 16 clocks at about
 * 31 MHz plus the IP command overhead) and a pause of BOARD_NOR_POLL_US, so
 * this bounds a sector erase (typically 45 ms, at most 400 ms in common
 * datasheets) and a status write (at most 15 ms) at several seconds. */
#define BOARD_NOR_POLL_LIMIT 2000000u
#define BOARD_NOR_POLL_US 2u

/* At least `cycles` core clocks (and about that many). */
void board_delay(uint32_t cycles);

/* Watchdogs: switched off where the chip allows it, otherwise refreshed by
 * watchdog_service, which every wait loop calls. Usually nothing is left to
 * refresh, so the check is one flag, inline. */
void watchdog_setup(void);
void watchdog_refresh(void);
extern uint8_t watchdog_refresh_needed;
static inline void watchdog_service(void) {
  if (watchdog_refresh_needed) watchdog_refresh();
}

/* USB OTG1 device controller, polled. */
void usb_takeover(void);
void usb_poll(void);
/* A complete output report from the host: copies it (at most capacity bytes)
 * and returns its length, or 0 when none is waiting. */
uint32_t usb_take_report(uint8_t *out, uint32_t capacity);
/* Queues one 65-byte input report on the interrupt IN endpoint; waits for the
 * previous one to leave. Non-zero: the host moved on (a new output report or
 * a bus reset) and the report was dropped. */
int usb_send_input(const uint8_t *report);
/* Lets the last input report leave (bounded), then drops off the bus. */
void usb_finish_and_detach(void);

void flexspi_setup(void);
/* Set by flexspi_setup when it had to start PLL3 itself: nobody ran the USB
 * transceiver either. */
extern uint8_t usb_phy_needs_power;
int flexspi_transfer(void *context, const fl_nor_frame *frame);

/* Serves the USB controller from inside a long flash wait: bus reset and
 * setup packets, as usb_poll does. */
void usb_service(void *context);
/* At least us microseconds at the core clock the chip runs at. */
void board_wait_us(void *context, uint32_t us);
void board_read_clocks(fl_clock_registers *r);

uint32_t ocotp_read(uint32_t index, uint32_t *value);
uint32_t ocotp_program(uint32_t index, uint32_t value);

void chip_reset(void);

#endif
