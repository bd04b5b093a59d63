/* Commands and answers of the flashloader, as they travel in HID reports.
 *
 * Output report 1 carries a 16-byte command block: the code in bytes 1-2
 * (read big-endian here; the host writes its 16-bit names low byte first, so
 * its READ_FLASH_ID 0x15A0 arrives as 0xA015), the address in bytes 3-6 and
 * the count in bytes 8-11 (both big-endian), the format in byte 7 and a data
 * word in bytes 12-15 (little-endian). Output report 2 carries data phase
 * chunks of up to 1024 bytes. Every answer begins with input report 3 (the
 * security state 56 78 78 56 of an open chip) followed by input reports 4.
 */
#ifndef FL_PROTOCOL_H
#define FL_PROTOCOL_H

#include <stdint.h>

#define FL_OUTPUT_REPORT_SIZE 1025u /* report id + 1024 */
#define FL_INPUT_REPORT_SIZE 65u    /* report id + 64 */
#define FL_REPORT_ID_COMMAND 1u
#define FL_REPORT_ID_DATA 2u
#define FL_REPORT_ID_SECURITY 3u
#define FL_REPORT_ID_ANSWER 4u

/* Command codes as the flashloader reads them (bytes 1-2 big-endian). */
#define FL_CMD_READ_REGISTER 0x0101u
#define FL_CMD_RESTART 0x0C0Cu
#define FL_CMD_READ_FLASH_ID 0xA015u
#define FL_CMD_READ_STATUS_REGISTER 0xA215u
#define FL_CMD_ERASE_SECTOR 0xA315u
#define FL_CMD_PROGRAM_SECTOR 0xA515u
#define FL_CMD_READ_FLASH 0xA615u
#define FL_CMD_WRITE_STATUS_REGISTER 0xA715u
#define FL_CMD_PROGRAM_FUSE 0xA735u

/* Status words (little-endian in bytes 1-4 of report 4). */
#define FL_STATUS_OK 0u
#define FL_STATUS_BAD_ARGUMENT 0x5AA1u    /* address, index or count out of range */
#define FL_STATUS_UNKNOWN_COMMAND 0x5AA2u
#define FL_STATUS_FLASH_BUSY 0x5AA3u      /* the flash stayed busy past the bound */
#define FL_STATUS_FLASH_TRANSFER 0x5AA4u  /* the serial controller failed a transfer */
#define FL_STATUS_VERIFY_FAILED 0x5AA5u   /* programmed bytes read back differently */
#define FL_STATUS_FUSE_FAILED 0x5AA6u     /* the fuse controller reported an error */

/* The clock-control register whose read tells the host that the flashloader
 * (and not the boot ROM) answers: its value with this mark OR-ed in. */
#define FL_MODE_REGISTER 0x400FC010u
#define FL_MODE_MARK 0xA5B60000u

#define FL_HAB_OPEN_0 0x56u
#define FL_HAB_OPEN_1 0x78u

#define FL_SECTOR_SIZE 4096u
#define FL_PAGE_SIZE 256u
/* The largest PROGRAM_SECTOR the flashloader takes in one command (the
 * tool sends one 4 KB sector); it programs such a command 4 KB at a time as
 * the data arrives. */
#define FL_MAX_PROGRAM_COUNT (64u * 1024u)
#define FL_PROGRAM_PIECE FL_SECTOR_SIZE
/* Fuse words of the controller (its ADDR field). */
#define FL_FUSE_WORDS 64u
/* The one fuse PROGRAM_FUSE burns: BT_FUSE_SEL, bit 4 of fuse word 6 (the
 * boot configuration word at 0x460), which makes the chip boot from its
 * fuses and flash instead of waiting in serial download. Any other word or
 * value is refused: the lock word, the boot and security configuration and
 * the key hashes are one-way for ever. */
#define FL_BOOT_FUSE_WORD 6u
#define FL_BOOT_FUSE_SEL 0x10u

#endif
