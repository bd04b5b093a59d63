#include "fl_nor.h"

#include "fl_protocol.h"

static uint32_t frame_out(fl_nor *nor, fl_nor_frame *frame) {
  return nor->transfer(nor->context, frame) == 0 ? FL_STATUS_OK : FL_STATUS_FLASH_TRANSFER;
}

static uint32_t run(fl_nor *nor, uint8_t opcode, uint8_t address_bytes, uint32_t address,
                    const uint8_t *tx, uint8_t *rx, uint32_t length) {
  fl_nor_frame frame;
  frame.opcode = opcode;
  frame.quad = 0;
  frame.address_bytes = address_bytes;
  frame.dummy_clocks = 0;
  frame.address = address_bytes == 3 ? address & 0xFFFFFFu : address;
  frame.tx = tx;
  frame.rx = rx;
  frame.length = length;
  return frame_out(nor, &frame);
}

static void wait_us(fl_nor *nor, uint32_t us) {
  if (nor->wait_us) nor->wait_us(nor->context, us);
}

static uint32_t run_quad(fl_nor *nor, uint8_t opcode, const uint8_t *tx, uint32_t length) {
  fl_nor_frame frame;
  frame.opcode = opcode;
  frame.quad = 1;
  frame.address_bytes = 0;
  frame.dummy_clocks = 0;
  frame.address = 0;
  frame.tx = tx;
  frame.rx = 0;
  frame.length = length;
  return frame_out(nor, &frame);
}


/* A write enable, one command, a write disable: for the volatile settings
 * some parts take only with the latch set and others without; the disable
 * leaves no latch set behind on either. */
static uint32_t run_enabled(fl_nor *nor, uint8_t opcode, const uint8_t *tx, uint32_t length) {
  uint32_t result = run(nor, FL_NOR_OP_WRITE_ENABLE, 0, 0, 0, 0, 0);
  if (result == FL_STATUS_OK) result = run(nor, opcode, 0, 0, tx, 0, length);
  if (result == FL_STATUS_OK) result = run(nor, FL_NOR_OP_WRITE_DISABLE, 0, 0, 0, 0, 0);
  return result;
}

static uint32_t set_extended_address(fl_nor *nor, uint8_t value) {
  uint32_t result;
  if (nor->extended_address == value) return FL_STATUS_OK;
  result = run_enabled(nor, FL_NOR_OP_WRITE_EAR, &value, 1);
  if (result == FL_STATUS_OK) nor->extended_address = value;
  return result;
}

/* The extended address register for a frame from address: 0 below 16 MB,
 * the address's top byte above, unchanged for a 4-byte command (which does
 * not use it). Set before a write enable, never between it and its command. */
static uint32_t select_window(fl_nor *nor, uint32_t address, uint8_t opcode4) {
  if (address >= FL_NOR_3BYTE_LIMIT && opcode4) return FL_STATUS_OK;
  return set_extended_address(nor, (uint8_t)(address >> 24));
}

/* A frame that stays inside the first 16 MB takes the 3-byte command; one
 * that reaches beyond takes the part's 4-byte command from its start, or,
 * where the part has none, the 3-byte command inside the 16 MB that the
 * extended address register selects (such a frame never crosses a 16 MB
 * boundary: see fl_nor_read). */
static uint32_t run_at(fl_nor *nor, uint8_t opcode3, uint8_t opcode4, uint32_t address,
                       const uint8_t *tx, uint8_t *rx, uint32_t length) {
  int below = address < FL_NOR_3BYTE_LIMIT && FL_NOR_3BYTE_LIMIT - address >= length;
  uint32_t result = select_window(nor, below ? 0 : address, opcode4);
  if (result != FL_STATUS_OK) return result;
  if (!below && opcode4) return run(nor, opcode4, 4, address, tx, rx, length);
  return run(nor, opcode3, 3, address, tx, rx, length);
}

uint32_t fl_nor_read_id(fl_nor *nor, uint8_t id[2]) {
  /* 0x90 with address 0 answers the manufacturer code, then the device code. */
  return run(nor, FL_NOR_OP_READ_ID, 3, 0, 0, id, 2);
}

uint32_t fl_nor_read_status(fl_nor *nor, uint32_t index, uint8_t *value) {
  static const uint8_t opcodes[3] = {FL_NOR_OP_READ_STATUS1, FL_NOR_OP_READ_STATUS2,
                                     FL_NOR_OP_READ_STATUS3};
  if (index > 2) return FL_STATUS_BAD_ARGUMENT;
  return run(nor, opcodes[index], 0, 0, 0, value, 1);
}

/* Status polls with a pause between them (the flash's operations last
 * hundreds of microseconds to tens of milliseconds: back-to-back polls only
 * keep the bus busy), and the board's idle call every FL_NOR_IDLE_POLLS. */
uint32_t fl_nor_wait_ready(fl_nor *nor) {
  uint32_t polls = 0;
  while (polls < nor->busy_poll_limit) {
    uint32_t n;
    for (n = 0; n < FL_NOR_IDLE_POLLS && polls < nor->busy_poll_limit; ++n, ++polls) {
      uint8_t status = 0;
      uint32_t result = run(nor, FL_NOR_OP_READ_STATUS1, 0, 0, 0, &status, 1);
      if (result != FL_STATUS_OK) return result;
      if ((status & FL_NOR_STATUS1_BUSY) == 0) return FL_STATUS_OK;
      if (nor->poll_pause_us) wait_us(nor, nor->poll_pause_us);
    }
    if (nor->idle) nor->idle(nor->context);
  }
  return FL_STATUS_FLASH_BUSY;
}

uint32_t fl_nor_write_status(fl_nor *nor, uint32_t index, uint8_t value) {
  uint32_t result;
  if (index > 1) return FL_STATUS_BAD_ARGUMENT;
  /* No write enable first: the host's unprotect procedure is built around
   * exactly this frame, and a part that insists on one keeps its bits. */
  result = run(nor, index == 0 ? FL_NOR_OP_WRITE_STATUS1 : FL_NOR_OP_WRITE_STATUS2, 0, 0, &value,
               0, 1);
  if (result != FL_STATUS_OK) return result;
  return fl_nor_wait_ready(nor);
}

uint32_t fl_nor_erase_sector(fl_nor *nor, uint32_t address) {
  uint32_t sector = address & ~(FL_SECTOR_SIZE - 1u);
  uint32_t result = select_window(nor, sector, nor->erase4);
  if (result == FL_STATUS_OK) result = run(nor, FL_NOR_OP_WRITE_ENABLE, 0, 0, 0, 0, 0);
  if (result != FL_STATUS_OK) return result;
  result = run_at(nor, FL_NOR_OP_SECTOR_ERASE, nor->erase4, sector, 0, 0, 0);
  if (result != FL_STATUS_OK) return result;
  return fl_nor_wait_ready(nor);
}

uint32_t fl_nor_read(fl_nor *nor, uint32_t address, uint8_t *out, uint32_t length) {
  while (length > 0) {
    uint32_t chunk = length;
    uint32_t result;
    /* Without a 4-byte read, a frame ends at each 16 MB boundary, where the
     * extended address register changes. */
    if (!nor->read4) {
      uint32_t to_boundary = FL_NOR_3BYTE_LIMIT - (address & (FL_NOR_3BYTE_LIMIT - 1u));
      if (chunk > to_boundary) chunk = to_boundary;
    }
    result = run_at(nor, FL_NOR_OP_READ, nor->read4, address, 0, out, chunk);
    if (result != FL_STATUS_OK) return result;
    address += chunk;
    out += chunk;
    length -= chunk;
  }
  return FL_STATUS_OK;
}

static int all_ff(const uint8_t *data, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) {
    if (data[i] != 0xFFu) return 0;
  }
  return 1;
}

uint32_t fl_nor_matches(fl_nor *nor, uint32_t address, const uint8_t *expected,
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

uint32_t fl_nor_program(fl_nor *nor, uint32_t address, const uint8_t *data, uint32_t length,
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
    result = select_window(nor, at, nor->program4);
    if (result == FL_STATUS_OK) result = run(nor, FL_NOR_OP_WRITE_ENABLE, 0, 0, 0, 0, 0);
    if (result == FL_STATUS_OK) {
      result = run_at(nor, FL_NOR_OP_PAGE_PROGRAM, nor->program4, at, data + done, 0, chunk);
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

/* ---- Power-on state and discovery ------------------------------------------ */

uint32_t fl_nor_capacity_of_device_code(uint8_t code) {
  /* 0x05 is a 64 KB part; 0x10 to 0x19 stand for 2 << code bytes (0x16: 8 MB). */
  if (code == 0x05u) return 64u * 1024u;
  if (code >= 0x10u && code <= 0x19u) return 2u << code;
  return 0;
}

static uint32_t software_reset(fl_nor *nor, int quad) {
  uint32_t result = quad ? run_quad(nor, FL_NOR_OP_RESET_ENABLE, 0, 0)
                         : run(nor, FL_NOR_OP_RESET_ENABLE, 0, 0, 0, 0, 0);
  if (result == FL_STATUS_OK) {
    result = quad ? run_quad(nor, FL_NOR_OP_RESET, 0, 0) : run(nor, FL_NOR_OP_RESET, 0, 0, 0, 0, 0);
  }
  wait_us(nor, FL_NOR_RESET_US);
  return result;
}

/* The part answers 0x90 on one pad as a part in its power-on mode does:
 * manufacturer then device at address 0, the two swapped at address 1. A
 * part still in QPI or continuous-read mode gives idle bus levels or array
 * data, which do not swap that way. */
static int answers_on_one_pad(fl_nor *nor, uint8_t id[2]) {
  uint8_t swapped[2] = {0, 0};
  id[0] = id[1] = 0;
  if (fl_nor_read_id(nor, id) != FL_STATUS_OK) return 0;
  if (run(nor, FL_NOR_OP_READ_ID, 3, 1, 0, swapped, 2) != FL_STATUS_OK) return 0;
  return id[0] != 0x00u && id[0] != 0xFFu && swapped[0] == id[1] && swapped[1] == id[0];
}

/* Parts above 16 MB may be in 4-byte address mode (set by a command, or by
 * their power-up default bit, which a reset goes back to) and may have
 * their extended address register set. The JEDEC ID's capacity byte tells
 * whether the part is one of them; a part that does not say gets the same
 * two commands, which a part without them ignores. */
static uint32_t leave_4byte_mode(fl_nor *nor) {
  uint8_t jedec[3] = {0, 0, 0};
  uint8_t zero = 0;
  uint32_t result = run(nor, FL_NOR_OP_JEDEC_ID, 0, 0, 0, jedec, 3);
  if (result != FL_STATUS_OK) return result;
  if (jedec[0] != 0x00u && jedec[0] != 0xFFu && jedec[2] <= 24u) return FL_STATUS_OK;
  result = run_enabled(nor, FL_NOR_OP_EXIT_4BYTE, 0, 0);
  if (result == FL_STATUS_OK) result = run_enabled(nor, FL_NOR_OP_WRITE_EAR, &zero, 1);
  nor->extended_address = 0;
  return result;
}

static uint32_t read_sfdp(fl_nor *nor, uint32_t address, uint8_t *out, uint32_t length) {
  fl_nor_frame frame;
  frame.opcode = FL_NOR_OP_READ_SFDP;
  frame.quad = 0;
  frame.address_bytes = 3;
  frame.dummy_clocks = 8;
  frame.address = address & 0xFFFFFFu;
  frame.tx = 0;
  frame.rx = out;
  frame.length = length;
  return frame_out(nor, &frame);
}

static uint32_t le32_at(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#define SFDP_BASIC_ID 0xFF00u   /* JESD216 basic flash parameter table */
#define SFDP_4BYTE_ID 0xFF84u   /* JESD216 4-byte address instruction table */
#define SFDP_MAX_HEADERS 16u

/* JESD216: the header (signature, revision, number of parameter headers
 * minus one) at SFDP address 0, then 8-byte parameter headers (ID LSB,
 * minor, major, length in DWORDs, 24-bit table pointer, ID MSB). The basic
 * table gives the density (DWORD 2) and the erase types (DWORDs 8 and 9:
 * size as a power of two, instruction); the 4-byte address instruction
 * table says which 4-byte commands exist (DWORD 1: bit 0 13h read, bit 6
 * 12h page program, bits 9-12 erase types 1-4) and the erase types' 4-byte
 * instructions (DWORD 2, a byte each). */
static uint32_t discover(fl_nor *nor, uint32_t *capacity) {
  uint8_t header[8];
  uint8_t table[36];
  uint32_t basic = 0, basic_words = 0, four = 0, four_words = 0;
  uint32_t headers, i, density, erase_type = 0;
  uint32_t result = read_sfdp(nor, 0, header, sizeof header);
  *capacity = 0;
  if (result != FL_STATUS_OK || le32_at(header) != FL_NOR_SFDP_SIGNATURE || header[5] != 1u) {
    return result;
  }
  headers = (uint32_t)header[6] + 1u;
  if (headers > SFDP_MAX_HEADERS) headers = SFDP_MAX_HEADERS;
  for (i = 0; i < headers; ++i) {
    uint8_t p[8];
    uint32_t id;
    result = read_sfdp(nor, 8u + 8u * i, p, sizeof p);
    if (result != FL_STATUS_OK) return result;
    id = (uint32_t)p[7] << 8 | p[0];
    if (id == SFDP_BASIC_ID && p[2] == 1u && basic_words == 0) {
      basic = p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16;
      basic_words = p[3];
    } else if (id == SFDP_4BYTE_ID && p[3] >= 2u && four_words == 0) {
      four = p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16;
      four_words = p[3];
    }
  }
  if (basic_words < 9u) return FL_STATUS_OK;
  result = read_sfdp(nor, basic, table, 36);
  if (result != FL_STATUS_OK) return result;
  density = le32_at(table + 4);
  if (density & 0x80000000u) {
    uint32_t n = density & 0x7FFFFFFFu; /* 2^n bits */
    if (n >= 19u && n <= 29u) *capacity = 1u << (n - 3u);
  } else if (density >= 0x7FFFFu && density <= 0x1FFFFFFFu) {
    *capacity = (density >> 3) + 1u; /* density + 1 bits */
  }
  for (i = 0; i < 4; ++i) {
    if (table[28 + 2 * i] == 12u) {
      erase_type = i + 1u; /* the 4 KB erase */
      break;
    }
  }
  if (four_words >= 2u) {
    uint8_t words[8];
    uint32_t support;
    result = read_sfdp(nor, four, words, sizeof words);
    if (result != FL_STATUS_OK) return result;
    support = le32_at(words);
    if (support & (1u << 0)) nor->read4 = FL_NOR_OP_READ4;
    if (support & (1u << 6)) nor->program4 = FL_NOR_OP_PAGE_PROGRAM4;
    if (erase_type && (support & (1u << (8u + erase_type)))) nor->erase4 = words[4 + erase_type - 1u];
  }
  return FL_STATUS_OK;
}

/* A quad frame of 0xFF covers the QPI-mode part's exit command (FFh on the
 * parts that use it) and its continuous-read mode bits (all ones after up to
 * eight address clocks); then the reset, sent the way a QPI-mode part hears
 * it. */
static uint32_t leave_qpi(fl_nor *nor) {
  static const uint8_t ones[4] = {0xFFu, 0xFFu, 0xFFu, 0xFFu};
  uint32_t result = run_quad(nor, FL_NOR_OP_MODE_RESET, ones, sizeof ones);
  if (result == FL_STATUS_OK) result = software_reset(nor, 1);
  return result;
}

uint32_t fl_nor_power_on(fl_nor *nor) {
  static const uint8_t ones = 0xFFu;
  uint8_t id[2];
  uint32_t result = FL_STATUS_OK;
  uint32_t capacity = 0;
  int attempt;
  nor->capacity = 0;
  nor->read4 = nor->program4 = nor->erase4 = 0;
  nor->answers = 0;
  nor->extended_address = 0;
  for (attempt = 0; attempt < 2 && !nor->answers; ++attempt) {
    /* Only a part that did not answer on one pad hears the commands sent
     * on four. */
    if (attempt == 1) result = leave_qpi(nor);
    /* Continuous read ends when the mode bits the part samples after the
     * address are not its "continue" pattern: sixteen clocks with DATA0
     * high cover dual I/O (address and mode bits on two lines), and quad
     * I/O too, whose other lines the pads' pull-ups hold high. */
    if (result == FL_STATUS_OK) result = run(nor, FL_NOR_OP_MODE_RESET, 0, 0, &ones, 0, 1);
    if (result == FL_STATUS_OK) result = software_reset(nor, 0);
    if (result == FL_STATUS_OK) result = leave_4byte_mode(nor);
    if (result != FL_STATUS_OK) return result;
    nor->answers = (uint8_t)answers_on_one_pad(nor, id);
  }
  if (!nor->answers) return FL_STATUS_OK;
  /* A reset that aborted an erase or a program may take the part longer
   * than tRST; now that it answers, its busy bit says. */
  result = fl_nor_wait_ready(nor);
  if (result == FL_STATUS_OK) result = discover(nor, &capacity);
  if (result != FL_STATUS_OK) return result;
  nor->capacity = capacity ? capacity : fl_nor_capacity_of_device_code(id[1]);
  return FL_STATUS_OK;
}
