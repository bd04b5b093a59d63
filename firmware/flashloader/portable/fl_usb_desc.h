/* The flashloader's USB identity and its answers to control requests.
 *
 * It enumerates exactly as the chip's boot ROM HID device does from the
 * host's point of view: vendor 0x1FC9, product 0x0130, release 0x0001, the
 * same two strings (blanks included), and a HID report descriptor with output
 * reports 1 and 2 of 1024 bytes and input reports 3 and 4 of 64 bytes, so the
 * host sees 1025-byte output and 65-byte input reports. Output reports come
 * as SET_REPORT on endpoint 0; input reports leave on interrupt IN endpoint 1.
 */
#ifndef FL_USB_DESC_H
#define FL_USB_DESC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FL_USB_VENDOR_ID 0x1FC9u
#define FL_USB_PRODUCT_ID 0x0130u
#define FL_USB_RELEASE 0x0001u
#define FL_USB_EP0_PACKET 64u
#define FL_USB_IN_ENDPOINT 1u
#define FL_USB_IN_PACKET 64u

/* What the device does with one SETUP packet. */
enum fl_usb_action {
  FL_USB_STALL = 0,      /* not supported: stall both directions of endpoint 0 */
  FL_USB_SEND,           /* IN data stage from data/length, then the status stage */
  FL_USB_STATUS,         /* no data stage: just the status stage */
  FL_USB_RECEIVE_REPORT, /* OUT data stage of length bytes: an output report */
};

typedef struct fl_usb_reply {
  enum fl_usb_action action;
  const uint8_t *data;
  uint32_t length;
  /* Side effects the driver applies. */
  int set_address;    /* 1: address holds the new device address */
  uint8_t address;
  int set_configuration; /* 1: configuration holds the new value */
  uint8_t configuration;
  int clear_halt; /* 1: CLEAR_FEATURE(ENDPOINT_HALT) of endpoint (address, direction bit 7) */
  uint8_t endpoint;
} fl_usb_reply;

/* Decides the answer to a SETUP packet (8 bytes as they arrived).
 * configuration is the current one (GET_CONFIGURATION answers it). */
void fl_usb_setup(const uint8_t *setup, uint8_t configuration, fl_usb_reply *reply);

/* The tables, for tests. */
extern const uint8_t fl_usb_device_descriptor[18];
extern const uint8_t fl_usb_configuration_descriptor[34];
#define FL_USB_REPORT_DESCRIPTOR_LENGTH 44u
extern const uint8_t fl_usb_report_descriptor[FL_USB_REPORT_DESCRIPTOR_LENGTH];

#ifdef __cplusplus
}
#endif

#endif
