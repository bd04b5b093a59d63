/* USB OTG1 as a polled device: endpoint 0 for control transfers (output
 * reports arrive as SET_REPORT) and interrupt IN endpoint 1 for input reports.
 *
 * The controller works from queue heads and transfer descriptors in RAM; all
 * of them live in the tightly-coupled data RAM, which the controller reaches
 * through the core's slave port and which no cache sits in front of. */
#include <stdint.h>

#include "board.h"
#include "fl_protocol.h"
#include "fl_usb_desc.h"
#include "imxrt1052.h"

typedef struct usb_qh {
  volatile uint32_t capabilities;
  volatile uint32_t current;
  volatile uint32_t next;
  volatile uint32_t token;
  volatile uint32_t buffer[5];
  uint32_t reserved;
  volatile uint8_t setup[8];
  uint32_t unused[4];
} usb_qh;

typedef struct usb_dtd {
  volatile uint32_t next;
  volatile uint32_t token;
  volatile uint32_t buffer[5];
  uint32_t unused;
} usb_dtd;

/* Queue heads 0..3: endpoint 0 OUT, 0 IN, 1 OUT (unused), 1 IN. */
static usb_qh queue_heads[4] __attribute__((aligned(2048)));
static usb_dtd ep0_out_dtd __attribute__((aligned(32)));
static usb_dtd ep0_in_dtd __attribute__((aligned(32)));
static usb_dtd ep1_in_dtd __attribute__((aligned(32)));
static uint8_t ep0_buffer[FL_OUTPUT_REPORT_SIZE + 3] __attribute__((aligned(4)));
static uint8_t ep1_buffer[FL_INPUT_REPORT_SIZE + 3] __attribute__((aligned(4)));

enum ep0_state { EP0_IDLE, EP0_IN_DATA, EP0_IN_STATUS, EP0_OUT_DATA, EP0_OUT_STATUS };

static struct {
  enum ep0_state ep0;
  uint8_t configuration;
  uint8_t in_busy;       /* an input report is primed and not yet taken */
  uint8_t report_ready;  /* a whole output report waits in ep0_buffer */
  uint8_t moved_on;      /* bus reset seen while an answer was being sent */
  uint32_t report_length;
  uint32_t out_requested;
} usb;

/* Off the bus long enough for the host's hub to see the device leave. */
#define DETACH_US 10000u

static void wait_clear(volatile uint32_t *reg, uint32_t bits) {
  uint32_t polls;
  for (polls = 0; polls < BOARD_POLL_LIMIT && (*reg & bits); ++polls) watchdog_service();
}

/* Primes one descriptor and confirms it: the controller clears the
 * ENDPTPRIME bit once it has looked at the endpoint and sets ENDPTSTAT when
 * the transfer is queued (or it has completed already). Endpoint 0's prime
 * fails when a new SETUP came in meanwhile, which is then served. Returns 0
 * when the transfer is under way. */
static int prime(usb_dtd *dtd, usb_qh *qh, uint32_t bit, uint8_t *data, uint32_t length) {
  uint32_t address = (uint32_t)data;
  uint32_t i;
  dtd->next = USB_DTD_TERMINATE;
  dtd->token = length << USB_DTD_TOTAL_SHIFT | USB_DTD_IOC | USB_DTD_ACTIVE;
  dtd->buffer[0] = address;
  for (i = 1; i < 5; ++i) dtd->buffer[i] = (address & ~0xFFFu) + 0x1000u * i;
  qh->next = (uint32_t)dtd;
  qh->token = 0;
  __asm volatile("dsb" ::: "memory");
  USB_ENDPTPRIME = bit;
  wait_clear(&USB_ENDPTPRIME, bit);
  if ((USB_ENDPTSTAT & bit) || (USB_ENDPTCOMPLETE & bit) || !(dtd->token & USB_DTD_ACTIVE)) return 0;
  return -1;
}

static void stall_ep0(void) {
  USB_ENDPTCTRL(0) |= USB_ENDPTCTRL_RXS | USB_ENDPTCTRL_TXS;
  usb.ep0 = EP0_IDLE;
}

static void setup_queue_heads(void) {
  uint8_t *p = (uint8_t *)queue_heads;
  uint32_t i;
  for (i = 0; i < sizeof queue_heads; ++i) p[i] = 0;
  queue_heads[0].capabilities = FL_USB_EP0_PACKET << USB_QH_MAX_PACKET_SHIFT | USB_QH_IOS | USB_QH_ZLT;
  queue_heads[1].capabilities = FL_USB_EP0_PACKET << USB_QH_MAX_PACKET_SHIFT | USB_QH_ZLT;
  queue_heads[3].capabilities = FL_USB_IN_PACKET << USB_QH_MAX_PACKET_SHIFT | USB_QH_ZLT;
  for (i = 0; i < 4; ++i) queue_heads[i].next = USB_DTD_TERMINATE;
}

static void forget_transfers(void) {
  usb.ep0 = EP0_IDLE;
  usb.configuration = 0;
  usb.in_busy = 0;
  usb.report_ready = 0;
}

/* Controller reset, device mode with setup lockouts off, our queue heads,
 * run: the host sees a device attach. */
static void controller_start(void) {
  USB_USBCMD |= USB_USBCMD_RST;
  wait_clear(&USB_USBCMD, USB_USBCMD_RST);
  USB_USBMODE = USB_USBMODE_CM_DEVICE | USB_USBMODE_SLOM;
  USB_USBINTR = 0;
  setup_queue_heads();
  forget_transfers();
  USB_ENDPTLISTADDR = (uint32_t)queue_heads;
  USB_USBCMD = (USB_USBCMD & ~USB_USBCMD_ITC_MASK) | USB_USBCMD_RS;
}

/* The controller's bus reset procedure: setup and completion flags
 * cleared, every primed transfer cancelled, and all of it while the port
 * still signals the reset (PORTSC1.PR). A reset that ended before the
 * cleanup did leaves the controller in a state the procedure does not
 * recover from: it is reset and started again. */
static void bus_reset(void) {
  USB_ENDPTSETUPSTAT = USB_ENDPTSETUPSTAT;
  USB_ENDPTCOMPLETE = USB_ENDPTCOMPLETE;
  wait_clear(&USB_ENDPTPRIME, 0xFFFFFFFFu);
  USB_ENDPTFLUSH = 0xFFFFFFFFu;
  wait_clear(&USB_ENDPTFLUSH, 0xFFFFFFFFu);
  USB_DEVICEADDR = 0;
  USB_ENDPTCTRL(1) = 0;
  forget_transfers();
  usb.moved_on = 1;
  if (!(USB_PORTSC1 & USB_PORTSC1_PR)) controller_start();
}

/* A transceiver nobody started (its reset state: SFTRST and CLKGATE set,
 * every part powered down) is taken out of reset, clocked and powered,
 * with the controller's clock gate on. */
static void phy_power(void) {
  CCM_CCGR6 |= CCM_CG_ON << CCM_CCGR6_USBOH3_SHIFT;
  USBPHY1_CTRL_CLR = USBPHY_CTRL_SFTRST;
  USBPHY1_CTRL_CLR = USBPHY_CTRL_CLKGATE;
  USBPHY1_PWD = 0;
}

void usb_takeover(void) {
  if (usb_phy_needs_power) phy_power();
  /* The boot ROM's device is still on the bus: drop the pull-up so the host
   * sees it leave, reset the controller and come back as ourselves. */
  USB_USBINTR = 0;
  USB_USBCMD &= ~USB_USBCMD_RS;
  board_wait_us(0, DETACH_US);
  controller_start();
}

static void configure(uint8_t value) {
  usb.configuration = value;
  usb.in_busy = 0;
  if (value == 0) {
    USB_ENDPTCTRL(1) = 0;
    return;
  }
  queue_heads[3].next = USB_DTD_TERMINATE;
  queue_heads[3].token = 0;
  /* The unused OUT half gets a non-control type, as an endpoint with one
   * direction enabled must. */
  USB_ENDPTCTRL(1) = USB_ENDPTCTRL_TXE | USB_ENDPTCTRL_TXR |
                     USB_ENDPT_TYPE_INTERRUPT << USB_ENDPTCTRL_TXT_SHIFT |
                     USB_ENDPT_TYPE_BULK << USB_ENDPTCTRL_RXT_SHIFT;
}

/* CLEAR_FEATURE(ENDPOINT_HALT) always starts the endpoint over at DATA0
 * and ends a stall. */
static void clear_halt(uint8_t endpoint) {
  uint32_t n = endpoint & 0x0Fu;
  if (n == 0) return;
  if (endpoint & 0x80u) {
    USB_ENDPTCTRL(n) = (USB_ENDPTCTRL(n) & ~USB_ENDPTCTRL_TXS) | USB_ENDPTCTRL_TXR;
  } else {
    USB_ENDPTCTRL(n) = (USB_ENDPTCTRL(n) & ~USB_ENDPTCTRL_RXS) | USB_ENDPTCTRL_RXR;
  }
}

static void handle_setup(void) {
  uint8_t setup[8];
  fl_usb_reply reply;
  uint32_t i;
  /* The controller's procedure with setup lockouts off: clear the setup
   * flag, then copy the packet under the setup tripwire; a SETUP arriving
   * during the copy clears SUTW and the copy is repeated. A SETUP that came
   * in at any point after the flag was cleared has set it again: that one
   * is the request to answer, and the next poll takes it (endpoint 0 takes
   * no prime while the flag is set anyway). */
  USB_ENDPTSETUPSTAT = 1;
  do {
    USB_USBCMD |= USB_USBCMD_SUTW;
    for (i = 0; i < 8; ++i) setup[i] = queue_heads[0].setup[i];
  } while (!(USB_USBCMD & USB_USBCMD_SUTW));
  USB_USBCMD &= ~USB_USBCMD_SUTW;
  if (USB_ENDPTSETUPSTAT & 1u) return;
  /* A new SETUP ends whatever endpoint 0 was doing. */
  if (USB_ENDPTSTAT & (USB_ENDPT_RX(0) | USB_ENDPT_TX(0))) {
    USB_ENDPTFLUSH = USB_ENDPT_RX(0) | USB_ENDPT_TX(0);
    wait_clear(&USB_ENDPTFLUSH, USB_ENDPT_RX(0) | USB_ENDPT_TX(0));
  }
  USB_ENDPTCOMPLETE = USB_ENDPT_RX(0) | USB_ENDPT_TX(0);

  fl_usb_setup(setup, usb.configuration, &reply);
  switch (reply.action) {
    case FL_USB_SEND:
      for (i = 0; i < reply.length; ++i) ep0_buffer[i] = reply.data[i];
      usb.ep0 = EP0_IN_DATA;
      prime(&ep0_in_dtd, &queue_heads[1], USB_ENDPT_TX(0), ep0_buffer, reply.length);
      return;
    case FL_USB_STATUS:
      if (reply.set_address) {
        /* Takes effect by itself once the status stage is through. */
        USB_DEVICEADDR = (uint32_t)reply.address << USB_DEVICEADDR_USBADR_SHIFT | USB_DEVICEADDR_USBADRA;
      }
      if (reply.set_configuration) configure(reply.configuration);
      if (reply.clear_halt) clear_halt(reply.endpoint);
      usb.ep0 = EP0_IN_STATUS;
      prime(&ep0_in_dtd, &queue_heads[1], USB_ENDPT_TX(0), ep0_buffer, 0);
      return;
    case FL_USB_RECEIVE_REPORT:
      usb.ep0 = EP0_OUT_DATA;
      usb.out_requested = reply.length;
      prime(&ep0_out_dtd, &queue_heads[0], USB_ENDPT_RX(0), ep0_buffer, reply.length);
      return;
    default:
      stall_ep0();
      return;
  }
}

static void handle_complete(uint32_t complete) {
  if (complete & USB_ENDPT_TX(1)) usb.in_busy = 0;
  if (complete & USB_ENDPT_TX(0)) {
    if (usb.ep0 == EP0_IN_DATA) {
      usb.ep0 = EP0_OUT_STATUS;
      prime(&ep0_out_dtd, &queue_heads[0], USB_ENDPT_RX(0), ep0_buffer, 0);
    } else if (usb.ep0 == EP0_IN_STATUS) {
      usb.ep0 = EP0_IDLE;
    }
  }
  if (complete & USB_ENDPT_RX(0)) {
    if (usb.ep0 == EP0_OUT_DATA) {
      uint32_t left = (ep0_out_dtd.token >> USB_DTD_TOTAL_SHIFT) & 0x7FFFu;
      if (ep0_out_dtd.token & (USB_DTD_HALTED | USB_DTD_BUFFER_ERROR | USB_DTD_TRANSACTION_ERROR)) {
        stall_ep0();
        return;
      }
      usb.report_length = usb.out_requested - left;
      usb.report_ready = 1;
      usb.ep0 = EP0_IN_STATUS;
      prime(&ep0_in_dtd, &queue_heads[1], USB_ENDPT_TX(0), ep0_buffer + FL_OUTPUT_REPORT_SIZE, 0);
    } else if (usb.ep0 == EP0_OUT_STATUS) {
      usb.ep0 = EP0_IDLE;
    }
  }
}

/* Completions, then a waiting SETUP. The buffer holds one output report: a
 * new SETUP waits (its data stage is NAKed) until the last report has been
 * taken. */
static inline __attribute__((always_inline)) void serve_endpoints(void) {
  uint32_t complete = USB_ENDPTCOMPLETE;
  if (complete) {
    USB_ENDPTCOMPLETE = complete;
    handle_complete(complete);
  }
  if ((USB_ENDPTSETUPSTAT & 1u) && !usb.report_ready) handle_setup();
}

static __attribute__((noinline)) void poll_pending(uint32_t status) {
  watchdog_service();
  USB_USBSTS = status & (USB_USBSTS_UI | USB_USBSTS_UEI | USB_USBSTS_PCI | USB_USBSTS_URI |
                         USB_USBSTS_SLI);
  if (status & USB_USBSTS_URI) bus_reset();
  serve_endpoints();
}

/* The loop everything waits in: while nothing is pending it only reads
 * (status, completions, setup flag, the watchdog flag). */
void usb_poll(void) {
  uint32_t status = USB_USBSTS;
  if (status != 0 || USB_ENDPTCOMPLETE != 0 || (USB_ENDPTSETUPSTAT & 1u) != 0 ||
      watchdog_refresh_needed) {
    poll_pending(status);
  }
}

/* From inside a long flash wait: a bus reset is served while the port
 * still signals it (PORTSC1.PR), which the cleanup requires; USBSTS, the
 * register the main loop waits on, is read only then. */
void usb_service(void *context) {
  (void)context;
  if (USB_PORTSC1 & USB_PORTSC1_PR) {
    usb_poll();
    return;
  }
  serve_endpoints();
}

static __attribute__((noinline)) uint32_t copy_report(uint8_t *out, uint32_t capacity) {
  uint32_t length = usb.report_length < capacity ? usb.report_length : capacity;
  uint32_t i;
  for (i = 0; i < length; ++i) out[i] = ep0_buffer[i];
  usb.report_ready = 0;
  usb.moved_on = 0;
  return length;
}

uint32_t usb_take_report(uint8_t *out, uint32_t capacity) {
  return usb.report_ready ? copy_report(out, capacity) : 0;
}

int usb_send_input(const uint8_t *report) {
  uint32_t i;
  for (;;) {
    usb_poll();
    if (usb.moved_on || usb.report_ready || usb.configuration == 0) {
      /* The host sent something new or reset the bus: this answer is stale. */
      if (usb.in_busy) {
        USB_ENDPTFLUSH = USB_ENDPT_TX(1);
        wait_clear(&USB_ENDPTFLUSH, USB_ENDPT_TX(1));
        usb.in_busy = 0;
      }
      return -1;
    }
    if (!usb.in_busy) break;
  }
  for (i = 0; i < FL_INPUT_REPORT_SIZE; ++i) ep1_buffer[i] = report[i];
  if (prime(&ep1_in_dtd, &queue_heads[3], USB_ENDPT_TX(1), ep1_buffer, FL_INPUT_REPORT_SIZE) != 0 &&
      prime(&ep1_in_dtd, &queue_heads[3], USB_ENDPT_TX(1), ep1_buffer, FL_INPUT_REPORT_SIZE) != 0) {
    return -1; /* the controller would not take the report */
  }
  usb.in_busy = 1;
  return 0;
}

void usb_finish_and_detach(void) {
  uint32_t polls;
  for (polls = 0; polls < BOARD_POLL_LIMIT && usb.in_busy && !usb.moved_on; ++polls) usb_poll();
  USB_USBCMD &= ~USB_USBCMD_RS;
  board_wait_us(0, DETACH_US);
}
