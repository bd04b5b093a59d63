#include "fl_usb_desc.h"

#define LO(x) (uint8_t)((x)&0xFFu)
#define HI(x) (uint8_t)(((x) >> 8) & 0xFFu)

const uint8_t fl_usb_device_descriptor[18] = {
    18, 1,                /* bLength, DEVICE */
    0x00, 0x02,           /* USB 2.0 */
    0, 0, 0,              /* class in the interface */
    FL_USB_EP0_PACKET,    /* bMaxPacketSize0 */
    LO(FL_USB_VENDOR_ID), HI(FL_USB_VENDOR_ID),
    LO(FL_USB_PRODUCT_ID), HI(FL_USB_PRODUCT_ID),
    LO(FL_USB_RELEASE), HI(FL_USB_RELEASE),
    1, 2, 0,              /* manufacturer, product, no serial number */
    1,                    /* one configuration */
};

/* Answered to a high-speed host's GET_DESCRIPTOR(DEVICE_QUALIFIER): the
 * device works the same at full speed. */
static const uint8_t qualifier_descriptor[10] = {
    10, 6, 0x00, 0x02, 0, 0, 0, FL_USB_EP0_PACKET, 1, 0,
};

const uint8_t fl_usb_report_descriptor[FL_USB_REPORT_DESCRIPTOR_LENGTH] = {
    0x06, 0x00, 0xFF, /* usage page: vendor defined 0xFF00 */
    0x09, 0x01,       /* usage 1 */
    0xA1, 0x01,       /* collection: application */
    0x15, 0x00,       /*   logical minimum 0 */
    0x26, 0xFF, 0x00, /*   logical maximum 255 */
    0x75, 0x08,       /*   report size 8 bits */
    0x85, 0x01,       /*   report id 1: command block */
    0x09, 0x01,       /*   usage 1 */
    0x96, 0x00, 0x04, /*   report count 1024 (a global item: report 2 keeps it) */
    0x91, 0x02,       /*   output: data, variable, absolute */
    0x85, 0x02,       /*   report id 2: data phase chunk */
    0x09, 0x01, 0x91, 0x02,
    0x85, 0x03,       /*   report id 3: security state */
    0x09, 0x01,
    0x95, 0x40,       /*   report count 64 */
    0x81, 0x02,       /*   input: data, variable, absolute */
    0x85, 0x04,       /*   report id 4: status and data */
    0x09, 0x01, 0x81, 0x02,
    0xC0,             /* end collection */
};

#define HID_DESCRIPTOR_OFFSET 18u
const uint8_t fl_usb_configuration_descriptor[34] = {
    9, 2, 34, 0,       /* CONFIGURATION, total length 34 */
    1, 1, 0,           /* one interface, value 1, no string */
    0x80, 50,          /* bus powered, 100 mA */
    9, 4, 0, 0, 1,     /* INTERFACE 0, alternate 0, one endpoint */
    3, 0, 0, 0,        /* HID, no subclass, no protocol, no string */
    9, 0x21, 0x10, 0x01, 0, 1, 0x22, FL_USB_REPORT_DESCRIPTOR_LENGTH, 0, /* HID 1.10, one report descriptor */
    7, 5, 0x80 | FL_USB_IN_ENDPOINT, 3,     /* ENDPOINT 1 IN, interrupt */
    LO(FL_USB_IN_PACKET), HI(FL_USB_IN_PACKET), 1,
};

/* GET_DESCRIPTOR(OTHER_SPEED_CONFIGURATION) from a high-speed host: the
 * configuration is the same at full speed (64-byte packets, bInterval 1 is
 * 1 ms there), so the answer is the configuration descriptor with its type
 * changed. */
static uint8_t other_speed_descriptor[sizeof fl_usb_configuration_descriptor];

static const uint8_t *other_speed_configuration(void) {
  uint32_t i;
  for (i = 0; i < sizeof other_speed_descriptor; ++i) {
    other_speed_descriptor[i] = fl_usb_configuration_descriptor[i];
  }
  other_speed_descriptor[1] = 7;
  return other_speed_descriptor;
}

static const char manufacturer[] = "NXP      SemiConductors Inc ";
static const char product[] = "SE Blank RT Family ";
static const uint8_t languages[4] = {4, 3, 0x09, 0x04}; /* US English */
static uint8_t string_buffer[2 + 2 * 32];

static const uint8_t *string_descriptor(const char *text, uint32_t *length) {
  uint32_t n = 0;
  while (text[n] != 0 && n < 32) {
    string_buffer[2 + 2 * n] = (uint8_t)text[n];
    string_buffer[3 + 2 * n] = 0;
    ++n;
  }
  string_buffer[0] = (uint8_t)(2 + 2 * n);
  string_buffer[1] = 3;
  *length = 2 + 2 * n;
  return string_buffer;
}

static void send(fl_usb_reply *reply, const uint8_t *data, uint32_t length, uint32_t requested) {
  reply->action = FL_USB_SEND;
  reply->data = data;
  reply->length = length < requested ? length : requested;
}

void fl_usb_setup(const uint8_t *setup, uint8_t configuration, fl_usb_reply *reply) {
  static uint8_t small[2];
  uint8_t type = setup[0];
  uint8_t request = setup[1];
  uint32_t value = (uint32_t)setup[2] | (uint32_t)setup[3] << 8;
  uint32_t index = (uint32_t)setup[4] | (uint32_t)setup[5] << 8;
  uint32_t requested = (uint32_t)setup[6] | (uint32_t)setup[7] << 8;
  uint32_t length = 0;

  reply->action = FL_USB_STALL;
  reply->data = 0;
  reply->length = 0;
  reply->set_address = 0;
  reply->address = 0;
  reply->set_configuration = 0;
  reply->configuration = 0;
  reply->clear_halt = 0;
  reply->endpoint = 0;

  switch (type << 8 | request) {
    case 0x8006: /* GET_DESCRIPTOR, device */
      switch (value >> 8) {
        case 1: send(reply, fl_usb_device_descriptor, 18, requested); return;
        case 2: send(reply, fl_usb_configuration_descriptor, 34, requested); return;
        case 6: send(reply, qualifier_descriptor, 10, requested); return;
        case 7: send(reply, other_speed_configuration(), 34, requested); return;
        case 3:
          switch (value & 0xFF) {
            case 0: send(reply, languages, 4, requested); return;
            case 1:
            case 2: {
              const uint8_t *text = string_descriptor((value & 0xFF) == 1 ? manufacturer : product, &length);
              send(reply, text, length, requested);
              return;
            }
            default: return;
          }
        default: return;
      }
    case 0x8106: /* GET_DESCRIPTOR, interface: HID class descriptors */
      if ((value >> 8) == 0x22) {
        send(reply, fl_usb_report_descriptor, FL_USB_REPORT_DESCRIPTOR_LENGTH, requested);
      } else if ((value >> 8) == 0x21) {
        send(reply, fl_usb_configuration_descriptor + HID_DESCRIPTOR_OFFSET, 9, requested);
      }
      return;
    case 0x0005: /* SET_ADDRESS */
      if (value > 127) return;
      reply->action = FL_USB_STATUS;
      reply->set_address = 1;
      reply->address = (uint8_t)value;
      return;
    case 0x0009: /* SET_CONFIGURATION */
      if (value > 1) return;
      reply->action = FL_USB_STATUS;
      reply->set_configuration = 1;
      reply->configuration = (uint8_t)value;
      return;
    case 0x8008: /* GET_CONFIGURATION */
      small[0] = configuration;
      send(reply, small, 1, requested);
      return;
    case 0x8000: /* GET_STATUS: bus powered, no remote wake-up, not halted */
    case 0x8100:
    case 0x8200:
      small[0] = small[1] = 0;
      send(reply, small, 2, requested);
      return;
    case 0x810A: /* GET_INTERFACE */
      small[0] = 0;
      send(reply, small, 1, requested);
      return;
    case 0x010B: /* SET_INTERFACE: only alternate setting 0 exists */
      if (value == 0) reply->action = FL_USB_STATUS;
      return;
    case 0x0201: /* CLEAR_FEATURE, endpoint: only ENDPOINT_HALT (0) of ours */
      if (value != 0 || ((index & 0x7Fu) != 0 && index != (0x80u | FL_USB_IN_ENDPOINT))) return;
      reply->action = FL_USB_STATUS;
      reply->clear_halt = 1;
      reply->endpoint = (uint8_t)index;
      return;
    case 0x0001: /* CLEAR_FEATURE, device */
    case 0x210A: /* HID SET_IDLE */
      reply->action = FL_USB_STATUS;
      return;
    case 0x2109: /* HID SET_REPORT: output reports (type 2) only */
      if ((value >> 8) != 2 || requested == 0 || requested > 1025) return;
      reply->action = FL_USB_RECEIVE_REPORT;
      reply->length = requested;
      return;
    default:
      return;
  }
}
