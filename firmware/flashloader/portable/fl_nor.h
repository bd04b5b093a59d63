/* Serial NOR command logic, single pad.
 *
 * Every flash access is one chip-select frame: an opcode, an optional 3- or
 * 4-byte address, then bytes written or read. The first 16 MB are reached
 * with the 3-byte commands every part knows; beyond them (parts of 32 and
 * 64 MB) with the 4-byte-address commands, which such parts take in their
 * default 3-byte mode too. How a frame gets to the part (the
 * FlexSPI controller on the chip, a model on the host) is behind the transfer
 * callback, so this file holds no register access.
 */
#ifndef FL_NOR_H
#define FL_NOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FL_NOR_OP_PAGE_PROGRAM 0x02u
#define FL_NOR_OP_READ 0x03u
#define FL_NOR_OP_WRITE_STATUS1 0x01u
#define FL_NOR_OP_WRITE_STATUS2 0x31u
#define FL_NOR_OP_READ_STATUS1 0x05u
#define FL_NOR_OP_READ_STATUS2 0x35u
#define FL_NOR_OP_READ_STATUS3 0x15u
#define FL_NOR_OP_WRITE_ENABLE 0x06u
#define FL_NOR_OP_SECTOR_ERASE 0x20u
#define FL_NOR_OP_READ_ID 0x90u
#define FL_NOR_OP_READ4 0x13u
#define FL_NOR_OP_PAGE_PROGRAM4 0x12u
#define FL_NOR_OP_SECTOR_ERASE4 0x21u
/* Where the 3-byte commands end. */
#define FL_NOR_3BYTE_LIMIT 0x1000000u
#define FL_NOR_STATUS1_BUSY 0x01u

/* One chip-select frame. At most one of tx/rx carries bytes. */
typedef struct fl_nor_frame {
  uint8_t opcode;
  uint8_t address_bytes; /* 0, 3 or 4 address bytes after the opcode */
  uint32_t address;
  const uint8_t *tx;
  uint8_t *rx;
  uint32_t length; /* bytes of tx or rx */
} fl_nor_frame;

/* Returns 0 when the frame went out (and rx holds the answer), non-zero when
 * the controller failed it. */
typedef int (*fl_nor_transfer_fn)(void *context, const fl_nor_frame *frame);

typedef struct fl_nor {
  fl_nor_transfer_fn transfer;
  void *context;
  /* Status polls before a busy part is given up on. Each poll is a whole
   * frame of at least 16 serial clocks, so on the chip the bound is a time:
   * see the board's choice. */
  uint32_t busy_poll_limit;
} fl_nor;

/* Each returns an FL_STATUS_* word (0 on success). */
uint32_t fl_nor_read_id(const fl_nor *nor, uint8_t id[2]);
/* index 0, 1, 2: status registers 1, 2, 3. */
uint32_t fl_nor_read_status(const fl_nor *nor, uint32_t index, uint8_t *value);
/* index 0 or 1; sent without a write enable, then waits for the part. */
uint32_t fl_nor_write_status(const fl_nor *nor, uint32_t index, uint8_t value);
uint32_t fl_nor_wait_ready(const fl_nor *nor);
/* The 4 KB sector holding address. */
uint32_t fl_nor_erase_sector(const fl_nor *nor, uint32_t address);
/* Programs length bytes in page-program frames that never cross a 256-byte
 * page, then reads everything back: FL_STATUS_VERIFY_FAILED on a difference.
 * A page whose data is all 0xFF is not programmed (programming clears bits
 * only, so it would change nothing): the read-back still checks it. scratch
 * holds at least FL_PAGE_SIZE bytes. */
uint32_t fl_nor_program(const fl_nor *nor, uint32_t address, const uint8_t *data, uint32_t length,
                        uint8_t *scratch);
uint32_t fl_nor_read(const fl_nor *nor, uint32_t address, uint8_t *out, uint32_t length);
/* Whether the length bytes at address read as `expected` (as all 0xFF when
 * expected is null): *same is 1 or 0. Reads a page at a time and stops at
 * the first page that differs. */
uint32_t fl_nor_matches(const fl_nor *nor, uint32_t address, const uint8_t *expected,
                        uint32_t length, uint8_t *scratch, int *same);

#ifdef __cplusplus
}
#endif

#endif
