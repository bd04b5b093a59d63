// Writes the seed corpus of fuzz_usbredir_server: what a usbredir guest
// (libusbredirparser in guest mode, as QEMU's usb-redir device) sends to the
// card's server in a few sessions, each a file: enumerating the card and
// sending a flashloader command, the requests for endpoints the card does
// not have, and the smaller requests (alternate settings, reset, cancel).
//
//   make_usbredir_corpus OUT_DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/usbredir_guest.h"

namespace {

using talvox::usbredir_guest::GuestSession;

usb_redir_control_packet_header GetDescriptor(uint8_t type, uint8_t recipient, uint16_t length) {
  return usb_redir_control_packet_header{0x80, 6, static_cast<uint8_t>(0x80 | recipient), 0,
                                         static_cast<uint16_t>(type << 8), 0, length};
}

void Write(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_usbredir_corpus OUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  talvox::VirtualCardConfig config;
  config.startMode = talvox::CardStartMode::Flashloader;
  auto answered = [](size_t controls) {
    return [controls](const GuestSession::Answers& a) { return a.controlStatus.size() >= controls; };
  };

  {  // Enumeration and one flashloader command, as the guest's kernel does.
    GuestSession guest(config);
    if (!guest.Connect()) return 1;
    usbredirparser* p = guest.parser();
    auto device = GetDescriptor(1, 0, 18), configuration = GetDescriptor(2, 0, 255),
         report = GetDescriptor(0x22, 1, 0x100);
    usbredirparser_send_control_packet(p, 1, &device, nullptr, 0);
    usbredirparser_send_control_packet(p, 2, &configuration, nullptr, 0);
    usb_redir_set_configuration_header set{1};
    usbredirparser_send_set_configuration(p, 3, &set);
    usbredirparser_send_control_packet(p, 4, &report, nullptr, 0);
    usb_redir_start_interrupt_receiving_header start{0x81};
    usbredirparser_send_start_interrupt_receiving(p, 5, &start);
    // SET_REPORT of output report 1: a flashloader command block.
    std::vector<uint8_t> command(1025, 0);
    command[0] = 1;
    command[1] = 0x01;
    usb_redir_control_packet_header setReport{0x00, 0x09, 0x21, 0, 0x0201, 0,
                                              static_cast<uint16_t>(command.size())};
    usbredirparser_send_control_packet(p, 6, &setReport, command.data(), static_cast<int>(command.size()));
    guest.PumpUntil(answered(4), 2000);
    Write(dir, "enumerate", guest.written());
  }
  {  // Endpoints the card does not have.
    GuestSession guest(config);
    if (!guest.Connect()) return 1;
    usbredirparser* p = guest.parser();
    usb_redir_start_iso_stream_header startIso{0x82, 8, 2};
    usbredirparser_send_start_iso_stream(p, 1, &startIso);
    usb_redir_stop_iso_stream_header stopIso{0x82};
    usbredirparser_send_stop_iso_stream(p, 2, &stopIso);
    usb_redir_alloc_bulk_streams_header alloc{0x4, 4};
    usbredirparser_send_alloc_bulk_streams(p, 3, &alloc);
    usb_redir_free_bulk_streams_header freeStreams{0x4};
    usbredirparser_send_free_bulk_streams(p, 4, &freeStreams);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    usb_redir_bulk_packet_header bulk{0x02, 0, sizeof data, 0, 0};
    usbredirparser_send_bulk_packet(p, 5, &bulk, data, sizeof data);
    usb_redir_interrupt_packet_header interrupt{0x02, 0, sizeof data};
    usbredirparser_send_interrupt_packet(p, 6, &interrupt, data, sizeof data);
    guest.SendRaw(GuestSession::Packet(usb_redir_iso_packet, 7, {0x02, 0, 4, 0, 1, 2, 3, 4}));
    guest.PumpUntil([](const GuestSession::Answers& a) { return a.isoStreamStatus.size() >= 3; }, 2000);
    Write(dir, "no_such_endpoints", guest.written());
  }
  {  // Alternate settings, configuration, reset and cancel.
    GuestSession guest(config);
    if (!guest.Connect()) return 1;
    usbredirparser* p = guest.parser();
    usbredirparser_send_get_configuration(p, 1);
    usb_redir_set_alt_setting_header alt{0, 1};
    usbredirparser_send_set_alt_setting(p, 2, &alt);
    usb_redir_get_alt_setting_header getAlt{0};
    usbredirparser_send_get_alt_setting(p, 3, &getAlt);
    usbredirparser_send_cancel_data_packet(p, 2);
    usb_redir_stop_interrupt_receiving_header stop{0x81};
    usbredirparser_send_stop_interrupt_receiving(p, 4, &stop);
    usbredirparser_send_reset(p);
    guest.PumpUntil([](const GuestSession::Answers& a) { return !a.configurationStatus.empty(); }, 2000);
    Write(dir, "settings", guest.written());
  }
  return 0;
}
