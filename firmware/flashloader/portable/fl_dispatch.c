#include "fl_dispatch.h"

/* The largest part the host accepts is 64 MB: the bound when the part's own
 * capacity is not known. */
#define FL_ADDRESS_LIMIT 0x4000000u

static uint32_t capacity_of(const fl_dispatcher *d) {
  return d->nor->capacity ? d->nor->capacity : FL_ADDRESS_LIMIT;
}

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t *p, uint32_t value) {
  p[0] = (uint8_t)value;
  p[1] = (uint8_t)(value >> 8);
  p[2] = (uint8_t)(value >> 16);
  p[3] = (uint8_t)(value >> 24);
}

static void clear_report(fl_dispatcher *d, uint8_t id) {
  uint32_t i;
  for (i = 0; i < FL_INPUT_REPORT_SIZE; ++i) d->report[i] = 0;
  d->report[0] = id;
}

static int send_security(fl_dispatcher *d) {
  clear_report(d, FL_REPORT_ID_SECURITY);
  d->report[1] = FL_HAB_OPEN_0;
  d->report[2] = FL_HAB_OPEN_1;
  d->report[3] = FL_HAB_OPEN_1;
  d->report[4] = FL_HAB_OPEN_0;
  return d->board->send(d->board->context, d->report);
}

/* Security report, then report 4 with the status word and up to two bytes
 * behind it. */
static void answer(fl_dispatcher *d, uint32_t status, const uint8_t *extra, uint32_t extra_length) {
  uint32_t i;
  if (send_security(d) != 0) return;
  clear_report(d, FL_REPORT_ID_ANSWER);
  put_le32(d->report + 1, status);
  for (i = 0; i < extra_length; ++i) d->report[5 + i] = extra[i];
  d->board->send(d->board->context, d->report);
}

static void read_register(fl_dispatcher *d, uint32_t address) {
  uint32_t value = 0;
  if (d->board->read_register(d->board->context, address, &value) != 0) {
    answer(d, FL_STATUS_BAD_ARGUMENT, 0, 0);
    return;
  }
  if (address == FL_MODE_REGISTER) value |= FL_MODE_MARK;
  if (send_security(d) != 0) return;
  clear_report(d, FL_REPORT_ID_ANSWER);
  put_le32(d->report + 1, value);
  d->board->send(d->board->context, d->report);
}

static void read_flash(fl_dispatcher *d, uint32_t address, uint32_t count) {
  const uint32_t capacity = capacity_of(d);
  if (send_security(d) != 0) return;
  /* The part's address counter wraps at the end of its array; so does ours. */
  address %= capacity;
  while (count > 0) {
    uint32_t chunk = count < 64 ? count : 64;
    uint32_t first = capacity - address < chunk ? capacity - address : chunk;
    clear_report(d, FL_REPORT_ID_ANSWER);
    if (fl_nor_read(d->nor, address, d->report + 1, first) != FL_STATUS_OK ||
        fl_nor_read(d->nor, 0, d->report + 1 + first, chunk - first) != FL_STATUS_OK) {
      return; /* a read answer has no status word: the host times out */
    }
    if (d->board->send(d->board->context, d->report) != 0) return;
    address = (address + chunk) % capacity;
    count -= chunk;
  }
}

/* Erasing is what costs: about 45 ms for a 4 KB sector against a millisecond
 * to read it. So a sector that already reads blank is not erased, and the
 * erase of any sector but the first is held until the next command shows
 * whether it is needed: a PROGRAM_SECTOR of the same sector whose data the
 * sector already holds needs none. Every other command carries the held
 * erase out first, so what any sequence of commands reads, and the host's
 * read-back of every sector, is what an immediate erase gives. Sector 0 is
 * erased at once: an update interrupted anywhere must leave it erased, so
 * that the boot ROM finds no configuration block and the card stays
 * updatable. */
static uint32_t erase_unless_blank(fl_dispatcher *d, uint32_t sector) {
  int blank = 0;
  uint32_t status = fl_nor_matches(d->nor, sector, 0, FL_SECTOR_SIZE, d->scratch, &blank);
  if (status != FL_STATUS_OK || blank) return status;
  return fl_nor_erase_sector(d->nor, sector);
}

static uint32_t settle_erase(fl_dispatcher *d) {
  if (!d->erase_pending) return FL_STATUS_OK;
  d->erase_pending = 0;
  return erase_unless_blank(d, d->erase_address);
}

static uint32_t sector_of(uint32_t address) { return address & ~(FL_SECTOR_SIZE - 1u); }

static uint32_t erase_sector(fl_dispatcher *d, uint32_t address) {
  uint32_t sector = sector_of(address);
  if (sector == 0) return erase_unless_blank(d, sector);
  d->erase_pending = 1;
  d->erase_address = sector;
  return FL_STATUS_OK;
}

/* Before the first piece of a PROGRAM_SECTOR: a held erase of its sector.
 * A program of exactly that whole sector whose data the sector already
 * holds needs neither the erase nor the program (*done is 1); any other
 * program of it finds the sector erased first. */
static uint32_t settle_for_program(fl_dispatcher *d, int *done) {
  uint32_t status = FL_STATUS_OK;
  int same = 0;
  *done = 0;
  if (!d->erase_pending || d->erase_address != sector_of(d->phase_address)) return status;
  d->erase_pending = 0;
  if (d->phase_address == d->erase_address && d->phase_count == FL_SECTOR_SIZE) {
    status = fl_nor_matches(d->nor, d->phase_address, d->buffer, d->phase_count, d->scratch, &same);
  }
  if (status == FL_STATUS_OK && same) {
    *done = 1;
    return status;
  }
  if (status == FL_STATUS_OK) status = erase_unless_blank(d, d->erase_address);
  return status;
}

/* Programs the buffered piece; the first failure is what the command
 * answers, and after it nothing more is programmed. */
static void program_piece(fl_dispatcher *d) {
  uint32_t start = d->phase_received - d->phase_buffered;
  uint32_t length = d->phase_buffered;
  int done = 0;
  d->phase_buffered = 0;
  if (d->phase_status != FL_STATUS_OK) return;
  if (start == 0) d->phase_status = settle_for_program(d, &done);
  if (d->phase_status == FL_STATUS_OK && !done) {
    d->phase_status = fl_nor_program(d->nor, d->phase_address + start, d->buffer, length, d->scratch);
  }
}

/* The boot fuse select bit and nothing else; burnt only when its shadow
 * does not show it yet, and checked in the reloaded shadow afterwards. */
static uint32_t program_fuse(fl_dispatcher *d, uint32_t index, uint32_t value) {
  const fl_board *b = d->board;
  uint32_t shadow = 0;
  uint32_t status;
  if (index != FL_BOOT_FUSE_WORD || value != FL_BOOT_FUSE_SEL) return FL_STATUS_BAD_ARGUMENT;
  status = b->read_fuse(b->context, index, &shadow);
  if (status != FL_STATUS_OK || (shadow & value) == value) return status;
  status = b->program_fuse(b->context, index, value);
  if (status != FL_STATUS_OK || b->fuse_dry_run) return status;
  status = b->read_fuse(b->context, index, &shadow);
  if (status == FL_STATUS_OK && (shadow & value) != value) status = FL_STATUS_FUSE_FAILED;
  return status;
}

static void command(fl_dispatcher *d, const uint8_t *block) {
  uint32_t code = (uint32_t)block[1] << 8 | block[2];
  uint32_t address = be32(block + 3);
  uint32_t count = be32(block + 8);
  uint32_t data = le32(block + 12);
  uint8_t bytes[2];
  uint32_t status;

  /* A held erase waits only for a program of its own sector. When carrying
   * it out fails, a command that answers a status word answers that failure
   * instead of running; the others (a register value, flash data, the
   * restart) go on, and the host's read-back or probe sees the flash as it
   * is. */
  if (!(code == FL_CMD_PROGRAM_SECTOR && d->erase_pending && d->erase_address == sector_of(address))) {
    status = settle_erase(d);
    if (status != FL_STATUS_OK && code != FL_CMD_READ_REGISTER && code != FL_CMD_READ_FLASH &&
        code != FL_CMD_RESTART) {
      answer(d, status, 0, 0);
      return;
    }
  }

  switch (code) {
    case FL_CMD_READ_REGISTER:
      read_register(d, address);
      return;
    case FL_CMD_READ_FLASH_ID:
      bytes[0] = bytes[1] = 0;
      status = fl_nor_read_id(d->nor, bytes);
      answer(d, status, bytes, 2);
      return;
    case FL_CMD_READ_STATUS_REGISTER:
      bytes[0] = 0;
      status = address > 2 ? FL_STATUS_BAD_ARGUMENT : fl_nor_read_status(d->nor, address, bytes);
      answer(d, status, bytes, status == FL_STATUS_OK ? 1 : 0);
      return;
    case FL_CMD_WRITE_STATUS_REGISTER:
      status = address > 1 ? FL_STATUS_BAD_ARGUMENT
                           : fl_nor_write_status(d->nor, address, (uint8_t)data);
      answer(d, status, 0, 0);
      return;
    case FL_CMD_ERASE_SECTOR:
      /* An address beyond the array would wrap in the part's decoder and
       * erase a sector near the start. */
      status = address >= capacity_of(d) ? FL_STATUS_BAD_ARGUMENT : erase_sector(d, address);
      answer(d, status, 0, 0);
      return;
    case FL_CMD_PROGRAM_SECTOR:
      if (count == 0 || count > FL_MAX_PROGRAM_COUNT || address >= capacity_of(d) ||
          capacity_of(d) - address < count) {
        answer(d, FL_STATUS_BAD_ARGUMENT, 0, 0);
        return;
      }
      /* The answer waits for the data phase. */
      d->phase_active = 1;
      d->phase_address = address;
      d->phase_count = count;
      d->phase_received = 0;
      d->phase_buffered = 0;
      d->phase_status = FL_STATUS_OK;
      return;
    case FL_CMD_READ_FLASH:
      read_flash(d, address, count);
      return;
    case FL_CMD_PROGRAM_FUSE:
      answer(d, program_fuse(d, address & 0xFFu, data), 0, 0);
      return;
    case FL_CMD_RESTART:
      answer(d, FL_STATUS_OK, 0, 0);
      d->board->restart(d->board->context);
      return;
    default:
      answer(d, FL_STATUS_UNKNOWN_COMMAND, 0, 0);
      return;
  }
}

void fl_dispatch_init(fl_dispatcher *d, const fl_board *board, fl_nor *nor) {
  d->board = board;
  d->nor = nor;
  d->phase_active = 0;
  d->phase_address = 0;
  d->phase_count = 0;
  d->phase_received = 0;
  d->phase_buffered = 0;
  d->phase_status = FL_STATUS_OK;
  d->erase_pending = 0;
  d->erase_address = 0;
}

void fl_dispatch_output_report(fl_dispatcher *d, const uint8_t *report, uint32_t length) {
  if (length < 1) return;
  if (report[0] == FL_REPORT_ID_COMMAND) {
    if (length < 17) return; /* not a whole command block */
    /* A new command ends an unfinished data phase. */
    d->phase_active = 0;
    command(d, report);
  } else if (report[0] == FL_REPORT_ID_DATA && d->phase_active) {
    /* The count bounds what is taken: a short last chunk carries stale bytes
     * behind the significant ones. */
    uint32_t wanted = d->phase_count - d->phase_received;
    uint32_t take = length - 1 < wanted ? length - 1 : wanted;
    uint32_t at = 1;
    while (take > 0) {
      uint32_t room = FL_PROGRAM_PIECE - d->phase_buffered;
      uint32_t n = take < room ? take : room;
      uint32_t i;
      for (i = 0; i < n; ++i) d->buffer[d->phase_buffered + i] = report[at + i];
      d->phase_buffered += n;
      d->phase_received += n;
      at += n;
      take -= n;
      if (d->phase_buffered == FL_PROGRAM_PIECE || d->phase_received == d->phase_count) {
        program_piece(d);
      }
    }
    if (d->phase_received == d->phase_count) {
      d->phase_active = 0;
      answer(d, d->phase_status, 0, 0);
    }
  }
  /* Data nobody asked for and unknown report ids are ignored. */
}
