// The virtual card as a USB device at the packet level: the descriptors each
// of its identities enumerates with, and its answers to the control requests
// a host's USB stack sends. The usbredir server (usbredir_server.h) carries
// these to a real kernel; this part knows nothing of the transport.
//
// Identities, as the real card shows them:
// - boot ROM: the chip's serial-download HID device;
// - flashloader (the card's model of ours): the same identity with the report
//   descriptor our flashloader declares (docs/flashloader.md);
// - running firmware: the audio firmware's vendor, product, release and
//   product string, with one vendor-specific interface (the tool never binds
//   the audio function, so nothing more is presented).
// With the emulated flashloader the emulated controller answers instead
// (VirtualCard::EmulatedControl).
#pragma once

#include <cstdint>
#include <vector>

#include "card/virtual_card.h"

namespace talvox {

struct UsbSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// The interrupt IN endpoint of the HID identities and its packet size: an
// input report of 65 bytes leaves as a 64-byte packet and a 1-byte one, the
// boot ROM's 5-byte security report as one short packet.
constexpr uint8_t kCardInterruptIn = 0x81;
constexpr uint16_t kCardInterruptPacket = 64;

// Descriptors of one identity, built from the card's configuration.
struct UsbCardDescriptors {
  bool hid = false;
  std::vector<uint8_t> device;         // 18 bytes
  std::vector<uint8_t> configuration;  // the whole configuration
  std::vector<uint8_t> report;         // HID only
  uint8_t interfaceClass = 0;
};

// `mode` is BootRom, Flashloader or Running.
UsbCardDescriptors DescribeCard(VirtualCard& card, CardMode mode);

// What a control request came to.
struct UsbControlResult {
  enum Kind {
    Data,        // answered: `data` (IN: at most setup.length bytes; OUT: empty)
    Stall,       // the request is not supported
    LeftTheBus,  // the request sent the card off the bus (0xD9, a failed report)
  } kind = Stall;
  std::vector<uint8_t> data;
};

// One control request on endpoint 0 to the card as it is in `generation`
// (OUT data in `out`). SET_ADDRESS and SET_CONFIGURATION are the transport's;
// everything else ends here: descriptors, strings (through the card, so that
// 0xD9 switches a running card to the boot ROM), SET_REPORT (an output report
// for the card), SET_IDLE, GET_STATUS, CLEAR_FEATURE.
UsbControlResult AnswerCardControl(VirtualCard& card, const UsbCardDescriptors& descriptors,
                                   uint64_t generation, const UsbSetup& setup,
                                   const std::vector<uint8_t>& out);

// Splits an input report into the packets the interrupt endpoint sends: full
// packets, then the short rest (an empty packet when the report fills its
// last packet exactly, so that the host sees where it ends).
std::vector<std::vector<uint8_t>> SplitIntoPackets(const std::vector<uint8_t>& report,
                                                   size_t packetSize);

}  // namespace talvox
