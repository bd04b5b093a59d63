/* FlexSPI port A1 driving a serial NOR flash on one pad, by IP commands only
 * (the memory-mapped AHB window is never used). The commands of every
 * update have their own LUT sequences, written once at start-up; the few
 * others (the power-on sequence, SFDP, a part's own 4-byte commands) share
 * the last sequence, rewritten when a frame needs it. */
#include <stdint.h>

#include "board.h"
#include "fl_nor.h"
#include "imxrt1052.h"

/* Serial clock: PLL3 PFD0 = 480 MHz * 18 / 35 = 246.9 MHz, divided by 8:
 * about 31 MHz, comfortably below the 50 MHz that plain read (0x03) allows
 * on common parts. */
#define PFD0_FRAC 35u
#define FLEXSPI_PODF 7u
#define FLEXSPI_CLK_SEL_PLL3_PFD0 3u
/* Port A1 covers the largest part the host accepts: 64 MB, in KB. */
#define FLASH_A1_SIZE_KB (64u * 1024u)
#define FIFO_STEP 8u /* watermark of 8 bytes: RXWMRK = TXWMRK = 0 */

enum { DATA_NONE, DATA_READ, DATA_WRITE };

typedef struct sequence {
  uint8_t opcode;
  uint8_t address_bytes;
  uint8_t data;
  uint8_t dummy_clocks;
  uint8_t quad; /* every instruction on four pads */
} sequence;

/* LUT sequence n is entry n of this table; sequence SPARE_SEQUENCE holds
 * whatever other frame came last. */
static const sequence sequences[] = {
    {FL_NOR_OP_READ, 3, DATA_READ, 0, 0},
    {FL_NOR_OP_READ_STATUS1, 0, DATA_READ, 0, 0},
    {FL_NOR_OP_READ_STATUS2, 0, DATA_READ, 0, 0},
    {FL_NOR_OP_READ_STATUS3, 0, DATA_READ, 0, 0},
    {FL_NOR_OP_WRITE_ENABLE, 0, DATA_NONE, 0, 0},
    {FL_NOR_OP_SECTOR_ERASE, 3, DATA_NONE, 0, 0},
    {FL_NOR_OP_PAGE_PROGRAM, 3, DATA_WRITE, 0, 0},
    {FL_NOR_OP_WRITE_STATUS1, 0, DATA_WRITE, 0, 0},
    {FL_NOR_OP_WRITE_STATUS2, 0, DATA_WRITE, 0, 0},
    {FL_NOR_OP_READ_ID, 3, DATA_READ, 0, 0},
    {FL_NOR_OP_READ4, 4, DATA_READ, 0, 0},
    {FL_NOR_OP_SECTOR_ERASE4, 4, DATA_NONE, 0, 0},
    {FL_NOR_OP_PAGE_PROGRAM4, 4, DATA_WRITE, 0, 0},
};
#define SEQUENCE_COUNT (sizeof sequences / sizeof sequences[0])
#define SPARE_SEQUENCE 15u
static sequence spare;

/* Every wait loop here refreshes a watchdog that could not be switched off,
 * every WATCHDOG_POLLS polls (a poll is a register read: far below a
 * millisecond for them all, against tens of milliseconds of the shortest
 * watchdog time-out). */
#define WATCHDOG_POLLS 1024u
static void wait_idle(void);

static void write_sequence(uint32_t n, const sequence *s) {
  uint32_t instr[8] = {0};
  uint32_t count = 0;
  uint32_t w;
  if (s) {
    const uint32_t pads = s->quad ? LUT_PAD4 : LUT_PAD1;
    instr[count++] = LUT_INSTR(LUT_CMD_SDR, pads, s->opcode);
    if (s->address_bytes) instr[count++] = LUT_INSTR(LUT_RADDR_SDR, pads, 8u * s->address_bytes);
    if (s->dummy_clocks) instr[count++] = LUT_INSTR(LUT_DUMMY_SDR, pads, s->dummy_clocks);
    /* The operand of a data instruction matters for memory-mapped reads
     * only; IP commands take their length from IPCR1. */
    if (s->data == DATA_READ) instr[count++] = LUT_INSTR(LUT_READ_SDR, pads, 4);
    if (s->data == DATA_WRITE) instr[count++] = LUT_INSTR(LUT_WRITE_SDR, pads, 4);
    instr[count++] = LUT_INSTR(LUT_STOP, LUT_PAD1, 0);
  }
  for (w = 0; w < 4; ++w) FLEXSPI_LUT(4 * n + w) = LUT_PAIR(instr[2 * w], instr[2 * w + 1]);
}

static void write_lut(void) {
  uint32_t n;
  FLEXSPI_LUTKEY = FLEXSPI_LUTKEY_VALUE;
  FLEXSPI_LUTCR = FLEXSPI_LUTCR_UNLOCK;
  for (n = 0; n < 16; ++n) write_sequence(n, n < SEQUENCE_COUNT ? &sequences[n] : 0);
  FLEXSPI_LUTKEY = FLEXSPI_LUTKEY_VALUE;
  FLEXSPI_LUTCR = FLEXSPI_LUTCR_LOCK;
}

static void write_spare(void) {
  FLEXSPI_LUTKEY = FLEXSPI_LUTKEY_VALUE;
  FLEXSPI_LUTCR = FLEXSPI_LUTCR_UNLOCK;
  write_sequence(SPARE_SEQUENCE, &spare);
  FLEXSPI_LUTKEY = FLEXSPI_LUTKEY_VALUE;
  FLEXSPI_LUTCR = FLEXSPI_LUTCR_LOCK;
}

/* PLL3 feeds PFD0 and with it the serial clock. The boot ROM's USB device
 * runs from the same PLL, so a PLL that already runs is left exactly as it
 * is; one that does not (reset state: powered down, bypassed) is started and
 * waited for, and then no USB device ran on this chip before us: its PHY is
 * still held in reset too (usb_takeover powers it). */
uint8_t usb_phy_needs_power;

static void pll3_start(void) {
  const uint32_t running = CCM_ANALOG_PLL_USB1_POWER | CCM_ANALOG_PLL_USB1_ENABLE |
                           CCM_ANALOG_PLL_USB1_LOCK;
  uint32_t polls;
  if ((CCM_ANALOG_PLL_USB1 & (running | CCM_ANALOG_PLL_USB1_BYPASS)) == running) return;
  CCM_ANALOG_PLL_USB1_SET = CCM_ANALOG_PLL_USB1_POWER | CCM_ANALOG_PLL_USB1_ENABLE |
                            CCM_ANALOG_PLL_USB1_EN_USB_CLKS;
  for (polls = 0; polls < BOARD_POLL_LIMIT && !(CCM_ANALOG_PLL_USB1 & CCM_ANALOG_PLL_USB1_LOCK);
       ++polls) {
    watchdog_service();
  }
  CCM_ANALOG_PLL_USB1_CLR = CCM_ANALOG_PLL_USB1_BYPASS;
  usb_phy_needs_power = 1;
}

void flexspi_setup(void) {
  uint32_t n;
  uint32_t polls;
  pll3_start();
  /* A controller the boot ROM left running (after a failed flash boot) is
   * stopped before its clock changes under it. */
  if (CCM_CCGR6 & (CCM_CG_ON << CCM_CCGR6_FLEXSPI_SHIFT)) {
    wait_idle();
    FLEXSPI_MCR0 |= FLEXSPI_MCR0_MDIS;
  }
  /* Clock: gated while its source and divider change. */
  CCM_CCGR6 &= ~(CCM_CG_ON << CCM_CCGR6_FLEXSPI_SHIFT);
  CCM_ANALOG_PFD_480 |= CCM_ANALOG_PFD_480_PFD0_CLKGATE;
  CCM_ANALOG_PFD_480 = (CCM_ANALOG_PFD_480 & ~CCM_ANALOG_PFD_480_PFD0_FRAC_MASK) | PFD0_FRAC;
  CCM_ANALOG_PFD_480 &= ~CCM_ANALOG_PFD_480_PFD0_CLKGATE;
  CCM_CSCMR1 = (CCM_CSCMR1 & ~(CCM_CSCMR1_FLEXSPI_PODF_MASK | CCM_CSCMR1_FLEXSPI_CLK_SEL_MASK)) |
               FLEXSPI_PODF << CCM_CSCMR1_FLEXSPI_PODF_SHIFT |
               FLEXSPI_CLK_SEL_PLL3_PFD0 << CCM_CSCMR1_FLEXSPI_CLK_SEL_SHIFT;
  CCM_CCGR6 |= CCM_CG_ON << CCM_CCGR6_FLEXSPI_SHIFT;

  /* Pins GPIO_SD_B1_06..11: SS0_B, SCLK, DATA0..3 of port A (alternative 1).
   * Driven on one pad, DATA2 and DATA3 are the part's WP# and HOLD#, which
   * nothing drives: they get a pull-up, or a board without its own resistors
   * could hold the part and ignore every command. Pads before the mux, so
   * that a pin never reaches the part without its pull. */
  for (n = 6; n <= 11; ++n) {
    uint32_t pad = IOMUXC_PAD_SRE | IOMUXC_PAD_DSE(6) | IOMUXC_PAD_SPEED(2) | IOMUXC_PAD_PKE;
    if (n >= 10) pad |= IOMUXC_PAD_PUE | IOMUXC_PAD_PUS(1);
    IOMUXC_PAD_GPIO_SD_B1(n) = pad;
    IOMUXC_MUX_GPIO_SD_B1(n) = IOMUXC_MUX_ALT1;
  }
  /* The controller's inputs from these pins and not from the secondary pin
   * group, whatever a ROM that booted from that group left behind. */
  IOMUXC_FLEXSPIA_DQS_SELECT_INPUT = IOMUXC_SELECT_SD_B1;
  IOMUXC_FLEXSPIA_SCK_SELECT_INPUT = IOMUXC_SELECT_SD_B1;
  for (n = 0; n < 4; ++n) IOMUXC_FLEXSPIA_DATA_SELECT_INPUT(n) = IOMUXC_SELECT_SD_B1;

  /* Controller: configured while disabled, then a software reset of its
   * state machines and FIFOs. */
  FLEXSPI_MCR0 |= FLEXSPI_MCR0_MDIS;
  /* Internal dummy read strobe; both FIFOs on the IP bus, which is the only
   * way this driver reaches them. */
  FLEXSPI_MCR0 &= ~(3u << FLEXSPI_MCR0_RXCLKSRC_SHIFT | FLEXSPI_MCR0_ARDFEN | FLEXSPI_MCR0_ATDFEN);
  FLEXSPI_INTEN = 0;
  FLEXSPI_FLSHA1CR0 = FLASH_A1_SIZE_KB;
  FLEXSPI_FLSHA2CR0 = 0;
  FLEXSPI_FLSHB1CR0 = 0;
  FLEXSPI_FLSHB2CR0 = 0;
  /* At this clock the read strobe needs no delay-line calibration. */
  FLEXSPI_DLLACR = FLEXSPI_DLLACR_OVRDEN;
  FLEXSPI_MCR0 &= ~FLEXSPI_MCR0_MDIS;
  FLEXSPI_MCR0 |= FLEXSPI_MCR0_SWRESET;
  for (polls = 0; polls < BOARD_POLL_LIMIT && (FLEXSPI_MCR0 & FLEXSPI_MCR0_SWRESET); ++polls) {
    if (polls % WATCHDOG_POLLS == 0) watchdog_service();
  }
  write_lut();
}

#define IDLE (FLEXSPI_STS0_SEQIDLE | FLEXSPI_STS0_ARBIDLE)

static void wait_idle(void) {
  uint32_t rounds;
  for (rounds = 0; rounds < BOARD_POLL_LIMIT / WATCHDOG_POLLS; ++rounds) {
    uint32_t polls;
    for (polls = 0; polls < WATCHDOG_POLLS; ++polls) {
      if ((FLEXSPI_STS0 & IDLE) == IDLE) return;
    }
    watchdog_service();
  }
}

static int wait_flags(uint32_t wanted, uint32_t *flags) {
  const uint32_t any = wanted | FLEXSPI_INTR_IPCMDERR | FLEXSPI_INTR_IPCMDGE | FLEXSPI_INTR_SEQTIMEOUT;
  uint32_t rounds;
  for (rounds = 0; rounds < BOARD_POLL_LIMIT / WATCHDOG_POLLS; ++rounds) {
    uint32_t polls;
    for (polls = 0; polls < WATCHDOG_POLLS; ++polls) {
      uint32_t intr = FLEXSPI_INTR;
      if (intr & any) {
        *flags = intr;
        return 0;
      }
    }
    watchdog_service();
  }
  return -1;
}

static int failed(uint32_t flags) {
  return (flags & (FLEXSPI_INTR_IPCMDERR | FLEXSPI_INTR_IPCMDGE | FLEXSPI_INTR_SEQTIMEOUT)) != 0;
}

static void clear_errors(void) {
  FLEXSPI_INTR = FLEXSPI_INTR_IPCMDERR | FLEXSPI_INTR_IPCMDGE | FLEXSPI_INTR_SEQTIMEOUT |
                 FLEXSPI_INTR_IPCMDDONE;
}

/* A frame's shape as one word, to compare with the table's. */
static uint32_t key_of(const sequence *s) {
  return (uint32_t)s->opcode | (uint32_t)s->address_bytes << 8 | (uint32_t)s->data << 12 |
         (uint32_t)s->dummy_clocks << 16 | (uint32_t)s->quad << 24;
}

/* The sequence that plays frame: one of the table's, else the spare one,
 * rewritten when it held another frame. The last answer is kept: status
 * polls repeat one frame thousands of times. */
static uint32_t sequence_for(const fl_nor_frame *frame) {
  static uint32_t last_key; /* 0: no frame has that shape (no opcode 00h is sent) */
  static uint32_t last_seq;
  sequence wanted;
  uint32_t key;
  uint32_t seq;
  wanted.opcode = frame->opcode;
  wanted.address_bytes = frame->address_bytes;
  wanted.data = frame->length == 0 ? DATA_NONE : frame->tx ? DATA_WRITE : DATA_READ;
  wanted.dummy_clocks = frame->dummy_clocks;
  wanted.quad = frame->quad;
  key = key_of(&wanted);
  if (key == last_key) return last_seq;
  last_key = key;
  for (seq = 0; seq < SEQUENCE_COUNT; ++seq) {
    if (key_of(&sequences[seq]) == key) return last_seq = seq;
  }
  if (key_of(&spare) != key) {
    spare = wanted;
    write_spare();
  }
  return last_seq = SPARE_SEQUENCE;
}

int flexspi_transfer(void *context, const fl_nor_frame *frame) {
  uint32_t seq;
  uint32_t flags = 0;
  uint32_t done = 0;
  int writes;
  (void)context;
  if (frame->length > 0xFFFFu) return -1;
  writes = frame->length != 0 && frame->tx != 0;
  /* One transfer lasts at most about a millisecond (4 KB at 31 MHz); the
   * flash's long operations are polled transfer by transfer. */
  watchdog_service();
  wait_idle();
  seq = sequence_for(frame);

  FLEXSPI_IPRXFCR = FLEXSPI_IPRXFCR_CLRIPRXF | FLEXSPI_IPRXFCR_RXWMRK(0);
  FLEXSPI_IPTXFCR = FLEXSPI_IPTXFCR_CLRIPTXF | FLEXSPI_IPTXFCR_TXWMRK(0);
  clear_errors();
  FLEXSPI_IPCR0 = frame->address;
  FLEXSPI_IPCR1 = FLEXSPI_IPCR1_IDATSZ(frame->length) | FLEXSPI_IPCR1_ISEQID(seq);
  FLEXSPI_IPCMD = FLEXSPI_IPCMD_TRG;

  if (writes) {
    /* Fill the TX FIFO a watermark at a time as it asks for data. */
    while (done < frame->length) {
      uint32_t words[2] = {0, 0};
      uint32_t i;
      if (wait_flags(FLEXSPI_INTR_IPTXWE, &flags) != 0 || failed(flags)) goto error;
      for (i = 0; i < FIFO_STEP && done + i < frame->length; ++i) {
        words[i / 4] |= (uint32_t)frame->tx[done + i] << (8 * (i % 4));
      }
      FLEXSPI_TFDR(0) = words[0];
      FLEXSPI_TFDR(1) = words[1];
      FLEXSPI_INTR = FLEXSPI_INTR_IPTXWE; /* push */
      done += i;
    }
  } else if (frame->length != 0) {
    while (done < frame->length) {
      uint32_t words[2];
      uint32_t take;
      uint32_t i;
      if (wait_flags(FLEXSPI_INTR_IPRXWA | FLEXSPI_INTR_IPCMDDONE, &flags) != 0 || failed(flags)) {
        goto error;
      }
      if (!(flags & FLEXSPI_INTR_IPRXWA)) {
        /* Done with less than a watermark left: it sits in the FIFO. */
        if (FLEXSPI_IPRXFSTS_FILL(FLEXSPI_IPRXFSTS) * FIFO_STEP < frame->length - done) goto error;
      }
      words[0] = FLEXSPI_RFDR(0);
      words[1] = FLEXSPI_RFDR(1);
      take = frame->length - done < FIFO_STEP ? frame->length - done : FIFO_STEP;
      for (i = 0; i < take; ++i) frame->rx[done + i] = (uint8_t)(words[i / 4] >> (8 * (i % 4)));
      if (flags & FLEXSPI_INTR_IPRXWA) FLEXSPI_INTR = FLEXSPI_INTR_IPRXWA; /* pop */
      done += take;
    }
  }
  if (wait_flags(FLEXSPI_INTR_IPCMDDONE, &flags) != 0 || failed(flags)) goto error;
  FLEXSPI_INTR = FLEXSPI_INTR_IPCMDDONE;
  return 0;

error:
  clear_errors();
  return -1;
}
