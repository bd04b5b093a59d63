/* Serial NOR command logic, single pad.
 *
 * Every flash access is one chip-select frame: an opcode, an optional 3- or
 * 4-byte address, optional dummy clocks, then bytes written or read. The
 * first 16 MB are reached with the 3-byte commands every part knows; beyond
 * them (parts of 32 and 64 MB) with the 4-byte-address commands that the
 * part's SFDP table lists, or, for an operation it lists none for, with the
 * 3-byte command behind the extended address register. How a frame gets to
 * the part (the FlexSPI controller on the chip, a model on the host) is
 * behind the transfer callback, so this file holds no register access.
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
#define FL_NOR_OP_WRITE_DISABLE 0x04u
#define FL_NOR_OP_JEDEC_ID 0x9Fu
#define FL_NOR_OP_READ_SFDP 0x5Au
#define FL_NOR_OP_RESET_ENABLE 0x66u
#define FL_NOR_OP_RESET 0x99u
#define FL_NOR_OP_MODE_RESET 0xFFu   /* also "exit QPI" of parts that take FFh for it */
#define FL_NOR_OP_EXIT_4BYTE 0xE9u
#define FL_NOR_OP_WRITE_EAR 0xC5u    /* extended address register: A31-A24 of 3-byte commands */
/* After a software reset the part takes no command for tRST: 30 us in the
 * datasheets of the parts the card uses (Winbond W25Q64JV, W25Q256FV). */
#define FL_NOR_RESET_US 30u
/* Where the 3-byte commands end. */
#define FL_NOR_3BYTE_LIMIT 0x1000000u
#define FL_NOR_STATUS1_BUSY 0x01u

/* One chip-select frame. At most one of tx/rx carries bytes. */
typedef struct fl_nor_frame {
  uint8_t opcode;
  /* 1: the whole frame on all four data pads (two clocks a byte), as a part
   * in QPI mode listens; such a frame has no address. */
  uint8_t quad;
  uint8_t address_bytes; /* 0, 3 or 4 address bytes after the opcode */
  uint8_t dummy_clocks;  /* between the address and the data */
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
  /* Optional (null: none). wait_us waits at least that long; idle is called
   * every FL_NOR_IDLE_POLLS status polls of a long wait, so that the board
   * can serve its host (a bus reset, a setup packet) meanwhile. */
  void (*wait_us)(void *context, uint32_t us);
  void (*idle)(void *context);
  /* The pause between two status polls, in microseconds (0: none). */
  uint32_t poll_pause_us;

  /* What fl_nor_power_on found out (all 0 before it): the capacity in bytes
   * (0: unknown), the 4-byte-address command for read, page program and 4 KB
   * erase (0: none, the extended address register is used instead), and
   * whether the part answered at all. */
  uint32_t capacity;
  uint8_t read4;
  uint8_t program4;
  uint8_t erase4;
  uint8_t answers;
  /* The value last written to the extended address register (0 after the
   * reset, and written back to 0 by fl_nor_power_on). */
  uint8_t extended_address;
} fl_nor;

#define FL_NOR_IDLE_POLLS 16u
#define FL_NOR_SFDP_SIGNATURE 0x50444653u /* "SFDP" */

/* Brings the part to its power-on command state, whatever a running
 * firmware left it in (continuous read, QPI, 4-byte address mode, an
 * extended address register set), then reads what it supports from its SFDP
 * table and fills in capacity and the 4-byte commands. Without a table (or
 * with an unreadable one) the capacity comes from the device code of 0x90,
 * as the host computes it, and no 4-byte command is assumed. Returns an
 * FL_STATUS_* word: a failed transfer; a part that does not answer is not an
 * error here (READ_FLASH_ID shows the host what it gets). */
uint32_t fl_nor_power_on(fl_nor *nor);
/* The capacity that device code (the high byte of 0x90's answer, as the host
 * reads it) stands for; 0 when the code is not one of a known size. */
uint32_t fl_nor_capacity_of_device_code(uint8_t code);

/* Each returns an FL_STATUS_* word (0 on success). */
uint32_t fl_nor_read_id(fl_nor *nor, uint8_t id[2]);
/* index 0, 1, 2: status registers 1, 2, 3. */
uint32_t fl_nor_read_status(fl_nor *nor, uint32_t index, uint8_t *value);
/* index 0 or 1; sent without a write enable, then waits for the part. */
uint32_t fl_nor_write_status(fl_nor *nor, uint32_t index, uint8_t value);
uint32_t fl_nor_wait_ready(fl_nor *nor);
/* The 4 KB sector holding address. */
uint32_t fl_nor_erase_sector(fl_nor *nor, uint32_t address);
/* Programs length bytes in page-program frames that never cross a 256-byte
 * page, then reads everything back: FL_STATUS_VERIFY_FAILED on a difference.
 * A page whose data is all 0xFF is not programmed (programming clears bits
 * only, so it would change nothing): the read-back still checks it. scratch
 * holds at least FL_PAGE_SIZE bytes. */
uint32_t fl_nor_program(fl_nor *nor, uint32_t address, const uint8_t *data, uint32_t length,
                        uint8_t *scratch);
uint32_t fl_nor_read(fl_nor *nor, uint32_t address, uint8_t *out, uint32_t length);
/* Whether the length bytes at address read as `expected` (as all 0xFF when
 * expected is null): *same is 1 or 0. Reads a page at a time and stops at
 * the first page that differs. */
uint32_t fl_nor_matches(fl_nor *nor, uint32_t address, const uint8_t *expected,
                        uint32_t length, uint8_t *scratch, int *same);

#ifdef __cplusplus
}
#endif

#endif
