#include "fl_nor.h"

#include "fl_protocol.h"

static uint32_t run(const fl_nor *nor, uint8_t opcode, uint8_t address_bytes, uint32_t address,
                    const uint8_t *tx, uint8_t *rx, uint32_t length) {
  fl_nor_frame frame;
  frame.opcode = opcode;
  frame.address_bytes = address_bytes;
  frame.address = address_bytes == 3 ? address & 0xFFFFFFu : address;
  frame.tx = tx;
  frame.rx = rx;
  frame.length = length;
  return nor->transfer(nor->context, &frame) == 0 ? FL_STATUS_OK : FL_STATUS_FLASH_TRANSFER;
}

/* A frame that stays inside the first 16 MB takes the 3-byte command; one that
 * reaches beyond takes the 4-byte command from its start. */
static uint32_t run_at(const fl_nor *nor, uint8_t opcode3, uint8_t opcode4, uint32_t address,
                       const uint8_t *tx, uint8_t *rx, uint32_t length) {
  if (address < FL_NOR_3BYTE_LIMIT && FL_NOR_3BYTE_LIMIT - address >= length) {
    return run(nor, opcode3, 3, address, tx, rx, length);
  }
  return run(nor, opcode4, 4, address, tx, rx, length);
}

uint32_t fl_nor_read_id(const fl_nor *nor, uint8_t id[2]) {
  /* 0x90 with address 0 answers the manufacturer code, then the device code. */
  return run(nor, FL_NOR_OP_READ_ID, 3, 0, 0, id, 2);
}

uint32_t fl_nor_read_status(const fl_nor *nor, uint32_t index, uint8_t *value) {
  static const uint8_t opcodes[3] = {FL_NOR_OP_READ_STATUS1, FL_NOR_OP_READ_STATUS2,
                                     FL_NOR_OP_READ_STATUS3};
  if (index > 2) return FL_STATUS_BAD_ARGUMENT;
  return run(nor, opcodes[index], 0, 0, 0, value, 1);
}

uint32_t fl_nor_wait_ready(const fl_nor *nor) {
  uint32_t polls;
  for (polls = 0; polls < nor->busy_poll_limit; ++polls) {
    uint8_t status = 0;
    uint32_t result = run(nor, FL_NOR_OP_READ_STATUS1, 0, 0, 0, &status, 1);
    if (result != FL_STATUS_OK) return result;
    if ((status & FL_NOR_STATUS1_BUSY) == 0) return FL_STATUS_OK;
  }
  return FL_STATUS_FLASH_BUSY;
}

uint32_t fl_nor_write_status(const fl_nor *nor, uint32_t index, uint8_t value) {
  uint32_t result;
  if (index > 1) return FL_STATUS_BAD_ARGUMENT;
  /* No write enable first: the host's unprotect procedure is built around
   * exactly this frame, and a part that insists on one keeps its bits. */
  result = run(nor, index == 0 ? FL_NOR_OP_WRITE_STATUS1 : FL_NOR_OP_WRITE_STATUS2, 0, 0, &value,
               0, 1);
  if (result != FL_STATUS_OK) return result;
  return fl_nor_wait_ready(nor);
}

uint32_t fl_nor_erase_sector(const fl_nor *nor, uint32_t address) {
  uint32_t result = run(nor, FL_NOR_OP_WRITE_ENABLE, 0, 0, 0, 0, 0);
  if (result != FL_STATUS_OK) return result;
  result = run_at(nor, FL_NOR_OP_SECTOR_ERASE, FL_NOR_OP_SECTOR_ERASE4, address & ~(FL_SECTOR_SIZE - 1u),
                  0, 0, 0);
  if (result != FL_STATUS_OK) return result;
  return fl_nor_wait_ready(nor);
}

uint32_t fl_nor_read(const fl_nor *nor, uint32_t address, uint8_t *out, uint32_t length) {
  if (length == 0) return FL_STATUS_OK;
  return run_at(nor, FL_NOR_OP_READ, FL_NOR_OP_READ4, address, 0, out, length);
}

static int all_ff(const uint8_t *data, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) {
    if (data[i] != 0xFFu) return 0;
  }
  return 1;
}

uint32_t fl_nor_matches(const fl_nor *nor, uint32_t address, const uint8_t *expected,
                        uint32_t length, uint8_t *scratch, int *same) {
  uint32_t done;
  *same = 0;
  for (done = 0; done < length;) {
    uint32_t chunk = length - done < FL_PAGE_SIZE ? length - done : FL_PAGE_SIZE;
    uint32_t i;
    uint32_t result = fl_nor_read(nor, address + done, scratch, chunk);
    if (result != FL_STATUS_OK) return result;
    for (i = 0; i < chunk; ++i) {
      if (scratch[i] != (expected ? expected[done + i] : 0xFFu)) return FL_STATUS_OK;
    }
    done += chunk;
  }
  *same = 1;
  return FL_STATUS_OK;
}

uint32_t fl_nor_program(const fl_nor *nor, uint32_t address, const uint8_t *data, uint32_t length,
                        uint8_t *scratch) {
  uint32_t done = 0;
  uint32_t result;
  int same = 0;
  while (done < length) {
    uint32_t at = address + done;
    uint32_t chunk = FL_PAGE_SIZE - (at % FL_PAGE_SIZE);
    if (chunk > length - done) chunk = length - done;
    if (all_ff(data + done, chunk)) {
      done += chunk;
      continue;
    }
    result = run(nor, FL_NOR_OP_WRITE_ENABLE, 0, 0, 0, 0, 0);
    if (result == FL_STATUS_OK) {
      result = run_at(nor, FL_NOR_OP_PAGE_PROGRAM, FL_NOR_OP_PAGE_PROGRAM4, at, data + done, 0, chunk);
    }
    if (result == FL_STATUS_OK) result = fl_nor_wait_ready(nor);
    if (result != FL_STATUS_OK) return result;
    done += chunk;
  }
  /* Read back: what the part really holds, not what was sent. */
  result = fl_nor_matches(nor, address, data, length, scratch, &same);
  if (result != FL_STATUS_OK) return result;
  return same ? FL_STATUS_OK : FL_STATUS_VERIFY_FAILED;
}
