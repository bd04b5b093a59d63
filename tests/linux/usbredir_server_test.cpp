// The card's usbredir server against a guest made of libusbredirparser in
// guest mode, as QEMU's usb-redir device is: every packet a guest may send is
// answered, a guest that never reads cannot make the server grow, and a stop
// request is seen while it keeps sending.
#include <gtest/gtest.h>

#ifdef TALVOX_HAS_USBREDIR

#include <mutex>
#include <string>
#include <vector>

#include "fuzz/usbredir_guest.h"

namespace talvox {
namespace {

using usbredir_guest::GuestSession;

VirtualCardConfig FlashloaderCard() {
  VirtualCardConfig config;
  config.startMode = CardStartMode::Flashloader;
  return config;
}

// Isochronous and bulk-stream requests (the card has neither kind of
// endpoint) are valid packets all the same: each gets its answer with
// usb_redir_inval (an isochronous packet: its stream's status), and the
// session goes on.
TEST(UsbredirServer, AnswersEveryRequestAGuestMaySend) {
  GuestSession guest(FlashloaderCard());
  ASSERT_TRUE(guest.Connect());
  usbredirparser* p = guest.parser();
  usb_redir_start_iso_stream_header startIso{0x82, 8, 2};
  usbredirparser_send_start_iso_stream(p, 1, &startIso);
  usb_redir_stop_iso_stream_header stopIso{0x82};
  usbredirparser_send_stop_iso_stream(p, 2, &stopIso);
  usb_redir_alloc_bulk_streams_header alloc{0x4, 4};
  usbredirparser_send_alloc_bulk_streams(p, 3, &alloc);
  usb_redir_free_bulk_streams_header freeStreams{0x4};
  usbredirparser_send_free_bulk_streams(p, 4, &freeStreams);
  // An isochronous OUT packet (endpoint 2, status, length 4, four bytes): the
  // guest-mode parser sends none for an endpoint that is not isochronous.
  guest.SendRaw(GuestSession::Packet(usb_redir_iso_packet, 5, {0x02, 0, 4, 0, 1, 2, 3, 4}));
  // And the card still answers its own requests afterwards.
  usb_redir_control_packet_header getDevice{0x80, 6, 0x80, 0, 0x0100, 0, 18};
  usbredirparser_send_control_packet(p, 8, &getDevice, nullptr, 0);

  ASSERT_TRUE(guest.PumpUntil([](const GuestSession::Answers& a) {
    return a.isoStreamStatus.size() == 3 && a.bulkStreamsStatus.size() == 2 &&
           a.controlStatus.size() == 1;
  }));
  const GuestSession::Answers& a = guest.answers();
  for (uint8_t status : a.isoStreamStatus) EXPECT_EQ(status, usb_redir_inval);
  for (uint8_t status : a.bulkStreamsStatus) EXPECT_EQ(status, usb_redir_inval);
  EXPECT_EQ(a.controlStatus[0], usb_redir_success);
}

// A guest that sends request after request and reads no answer: the server
// stops reading once its answers pile up, so the guest's sending stalls
// after a bounded amount, and a stop request ends the session even then.
TEST(UsbredirServer, AGuestThatNeverReadsIsNotReadFromAndStopIsSeen) {
  GuestSession guest(FlashloaderCard());
  ASSERT_TRUE(guest.Connect());
  usb_redir_control_packet_header getDevice{0x80, 6, 0x80, 0, 0x0100, 0, 18};
  // In batches (the parser's queue is a list that grows by walking it) until
  // the sending stalls: the socket's buffers and the server's are full.
  const size_t limit = 16u << 20;
  uint64_t id = 100;
  while (guest.written().size() < limit) {
    for (int i = 0; i < 2000; ++i) usbredirparser_send_control_packet(guest.parser(), id++, &getDevice, nullptr, 0);
    guest.SendWithoutReading(limit, 300);
    if (usbredirparser_has_data_to_write(guest.parser())) break;
  }
  // From then on nothing more is taken, however long the guest keeps trying.
  const size_t stalled = guest.written().size();
  for (int i = 0; i < 20000; ++i) usbredirparser_send_control_packet(guest.parser(), id++, &getDevice, nullptr, 0);
  guest.SendWithoutReading(limit, 1500);
  EXPECT_EQ(guest.written().size(), stalled) << "the server kept reading from a guest that never reads";
  // The guest is slow, not gone: its session goes on until the stop.
  EXPECT_FALSE(guest.ServerEnded());
  EXPECT_TRUE(guest.StopServer(2000));
}

// What the client calls itself reaches `card serve -v`'s terminal only as
// printable text: its escape sequences are shown, not obeyed.
TEST(UsbredirServer, TheClientsHelloIsLoggedEscaped) {
  std::mutex lock;
  std::vector<std::string> lines;
  {
    GuestSession guest(FlashloaderCard(), "qemu\x1b[2J\x1b]0;owned\x07", [&](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(line);
    });
    ASSERT_TRUE(guest.Connect());
  }
  bool named = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    if (line.find("client qemu\\x1B[2J\\x1B]0;owned\\x07") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace talvox

#endif  // TALVOX_HAS_USBREDIR
