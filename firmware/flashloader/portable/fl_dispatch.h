/* The flashloader's command dispatcher: output reports in, input reports out.
 *
 * Portable: the board (USB, fuses, reset) is reached through fl_board and the
 * flash through fl_nor, so the same code runs on the chip and in host tests.
 */
#ifndef FL_DISPATCH_H
#define FL_DISPATCH_H

#include <stdint.h>

#include "fl_nor.h"
#include "fl_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fl_board {
  void *context;
  /* Queues one input report (65 bytes, id first). Non-zero: the host has
   * moved on (a new command or a bus reset), so the rest of this answer is
   * dropped. */
  int (*send)(void *context, const uint8_t *report);
  /* The 32-bit value of a register the flashloader reads for the host;
   * non-zero refuses the address. */
  int (*read_register)(void *context, uint32_t address, uint32_t *value);
  /* The shadow of fuse word index as the controller holds it now; an
   * FL_STATUS_* word. */
  uint32_t (*read_fuse)(void *context, uint32_t index, uint32_t *value);
  /* Burns value into fuse word index and reloads the shadows; an
   * FL_STATUS_* word. */
  uint32_t (*program_fuse)(void *context, uint32_t index, uint32_t value);
  /* Called once the answer to RESTART is queued: lets it leave, resets the
   * chip and does not return on the chip. */
  void (*restart)(void *context);
  /* 1: program_fuse burns nothing (the bring-up image), so the shadow is not
   * checked after it. */
  int fuse_dry_run;
} fl_board;

typedef struct fl_dispatcher {
  const fl_board *board;
  fl_nor *nor;
  /* A PROGRAM_SECTOR waiting for its data reports: what has arrived, how
   * much of it waits in the buffer, the first failure of the pieces already
   * programmed. */
  uint32_t phase_active;
  uint32_t phase_address;
  uint32_t phase_count;
  uint32_t phase_received;
  uint32_t phase_buffered;
  uint32_t phase_status;
  /* An ERASE_SECTOR answered but not yet carried out: the next command
   * decides it (see fl_dispatch.c). */
  uint32_t erase_pending;
  uint32_t erase_address;
  uint8_t report[FL_INPUT_REPORT_SIZE];
  uint8_t scratch[FL_PAGE_SIZE];
  uint8_t buffer[FL_PROGRAM_PIECE];
} fl_dispatcher;

/* nor has been through fl_nor_power_on (its capacity bounds the addresses;
 * an unknown capacity leaves the largest part's). */
void fl_dispatch_init(fl_dispatcher *dispatcher, const fl_board *board, fl_nor *nor);
/* One output report as the host sent it, report id in byte 0. */
void fl_dispatch_output_report(fl_dispatcher *dispatcher, const uint8_t *report, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
