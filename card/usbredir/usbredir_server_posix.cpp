#include "card/usbredir/usbredir_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <usbredirfilter.h>
#include <usbredirparser.h>

#include "card/unix_listener_posix.h"
#include "card/usbredir/usb_card_device.h"
#include "device/served/socket_io_posix.h"

namespace talvox {
namespace {

// The server wakes this often to notice a stop request and a card that comes
// back on the bus.
constexpr int kTickMs = 10;
// Between the last report a departing card sent and the disconnect: the
// guest's interrupt transfer that is always pending takes it from QEMU's
// queue at once, and a disconnect drops what QEMU still holds. A real chip
// likewise leaves only after the host has fetched its last answer.
constexpr int64_t kPartingMs = 50;
// What one look at the socket reads at most before the server looks at the
// stop request and the card again: a client that keeps sending cannot hold
// the server in one read.
constexpr int kReadBudget = 64 * 1024;
// Answers queued for a client that does not take them: above this the server
// reads nothing more from it until they are out, so a client that never
// reads cannot make it grow without bound.
constexpr uint64_t kMaxBufferedOutput = 1u << 20;

// ep_info index of an endpoint address: OUT 0-15, IN 16-31.
int EndpointIndex(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0F); }

struct Session {
  VirtualCard& card;
  const std::function<void(const std::string&)>& log;
  Fd fd;
  usbredirparser* parser = nullptr;
  bool failed = false;       // the socket broke: end the session
  bool helloDone = false;
  bool connected = false;    // device_connect sent and not disconnected since
  bool awaitingAck = false;  // device_disconnect sent, its ack not yet in
  int64_t disconnectAtMs = 0;
  uint64_t generation = 0;
  UsbCardDescriptors descriptors;
  uint8_t configuration = 0;
  bool interruptOn = false;
  int readBudget = 0;  // bytes this read may still take

  Session(VirtualCard& c, const std::function<void(const std::string&)>& l, Fd f)
      : card(c), log(l), fd(std::move(f)) {}
  ~Session() {
    if (parser) usbredirparser_destroy(parser);
  }
  void Log(const std::string& line) {
    if (log) log("usbredir: " + line);
  }
  bool Current() const { return connected && disconnectAtMs == 0; }
};

Session* Of(void* priv) { return static_cast<Session*>(priv); }

int ReadCb(void* priv, uint8_t* data, int count) {
  Session* s = Of(priv);
  // 0 ends this usbredirparser_do_read; the parser keeps a packet it has
  // half and goes on with it on the next one.
  if (s->readBudget <= 0 || count <= 0) return 0;
  if (count > s->readBudget) count = s->readBudget;
  ssize_t n = ::read(s->fd.get(), data, static_cast<size_t>(count));
  if (n > 0) {
    s->readBudget -= static_cast<int>(n);
    return static_cast<int>(n);
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  s->failed = true;  // end of file or an error: the client is gone
  return -1;
}

int WriteCb(void* priv, uint8_t* data, int count) {
  Session* s = Of(priv);
  ssize_t n = ::send(s->fd.get(), data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  s->failed = true;
  return -1;
}

void LogCb(void* priv, int level, const char* message) {
  if (level <= usbredirparser_warning) Of(priv)->Log(message);
}

// The client's words as a terminal may show them: printable ASCII, anything
// else as \xHH, so that a client cannot move the cursor of `card serve -v`.
std::string Printable(const char* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void HelloCb(void* priv, usb_redir_hello_header* hello) {
  Of(priv)->helloDone = true;
  Of(priv)->Log("client " + Printable(hello->version, sizeof hello->version));
}

void ResetCb(void*) {}  // a port reset: the card keeps its state, as the chip does

void SetConfigurationCb(void* priv, uint64_t id, usb_redir_set_configuration_header* request) {
  Session* s = Of(priv);
  usb_redir_configuration_status_header status{};
  status.status = request->configuration <= 1 ? usb_redir_success : usb_redir_stall;
  std::vector<uint8_t> none;
  auto emulated = s->card.EmulatedControl(s->generation, 0x00, 9, request->configuration, 0, 0, {},
                                          &none);
  if (emulated && *emulated != CardFlashloaderCpu::ControlOutcome::Answered) {
    status.status = usb_redir_stall;
  }
  if (status.status == usb_redir_success) s->configuration = request->configuration;
  status.configuration = s->configuration;
  usbredirparser_send_configuration_status(s->parser, id, &status);
}

void GetConfigurationCb(void* priv, uint64_t id) {
  Session* s = Of(priv);
  usb_redir_configuration_status_header status{usb_redir_success, s->configuration};
  usbredirparser_send_configuration_status(s->parser, id, &status);
}

void SetAltSettingCb(void* priv, uint64_t id, usb_redir_set_alt_setting_header* request) {
  usb_redir_alt_setting_status_header status{};
  status.status = request->interface == 0 && request->alt == 0 ? usb_redir_success : usb_redir_stall;
  status.interface = request->interface;
  usbredirparser_send_alt_setting_status(Of(priv)->parser, id, &status);
}

void GetAltSettingCb(void* priv, uint64_t id, usb_redir_get_alt_setting_header* request) {
  usb_redir_alt_setting_status_header status{};
  status.status = request->interface == 0 ? usb_redir_success : usb_redir_inval;
  status.interface = request->interface;
  usbredirparser_send_alt_setting_status(Of(priv)->parser, id, &status);
}

void StartInterruptCb(void* priv, uint64_t id,
                      usb_redir_start_interrupt_receiving_header* request) {
  Session* s = Of(priv);
  usb_redir_interrupt_receiving_status_header status{};
  status.endpoint = request->endpoint;
  status.status = s->descriptors.hid && request->endpoint == kCardInterruptIn ? usb_redir_success
                                                                              : usb_redir_inval;
  if (status.status == usb_redir_success) s->interruptOn = true;
  usbredirparser_send_interrupt_receiving_status(s->parser, id, &status);
}

void StopInterruptCb(void* priv, uint64_t id,
                     usb_redir_stop_interrupt_receiving_header* request) {
  Session* s = Of(priv);
  if (request->endpoint == kCardInterruptIn) s->interruptOn = false;
  usb_redir_interrupt_receiving_status_header status{usb_redir_success, request->endpoint};
  usbredirparser_send_interrupt_receiving_status(s->parser, id, &status);
}

void DisconnectAckCb(void* priv) { Of(priv)->awaitingAck = false; }

// Every control request is answered at once, so nothing is ever pending to cancel.
void CancelCb(void*, uint64_t) {}

void ControlCb(void* priv, uint64_t id, usb_redir_control_packet_header* header, uint8_t* data,
               int length) {
  Session* s = Of(priv);
  usb_redir_control_packet_header reply = *header;
  UsbSetup setup{header->requesttype, header->request, header->value, header->index,
                 header->length};
  const bool in = (header->requesttype & 0x80) != 0;
  std::vector<uint8_t> out;
  if (!in && data && length > 0) out.assign(data, data + length);
  if (data) usbredirparser_free_packet_data(s->parser, data);

  UsbControlResult result;
  const bool outputReport = (header->requesttype & 0x7F) == 0x21 && header->request == 0x09;
  std::optional<CardFlashloaderCpu::ControlOutcome> emulated;
  if (!s->Current() || s->card.busGeneration() != s->generation) {
    result.kind = UsbControlResult::LeftTheBus;
  } else if (!outputReport &&
             (emulated = s->card.EmulatedControl(s->generation, setup.requestType, setup.request,
                                                 setup.value, setup.index, setup.length, out,
                                                 &result.data))) {
    // Our flashloader's own controller answered (an output report still goes
    // through the card, which hands it to the firmware as SET_REPORT).
    result.kind = *emulated == CardFlashloaderCpu::ControlOutcome::Answered ? UsbControlResult::Data
                  : *emulated == CardFlashloaderCpu::ControlOutcome::Stalled
                      ? UsbControlResult::Stall
                      : UsbControlResult::LeftTheBus;
  } else {
    result = AnswerCardControl(s->card, s->descriptors, s->generation, setup, out);
  }
  reply.length = 0;
  switch (result.kind) {
    case UsbControlResult::Data:
      reply.status = usb_redir_success;
      if (in) {
        reply.length = static_cast<uint16_t>(result.data.size());
        usbredirparser_send_control_packet(s->parser, id, &reply, result.data.data(),
                                           static_cast<int>(result.data.size()));
        return;
      }
      reply.length = static_cast<uint16_t>(out.size());
      break;
    case UsbControlResult::Stall: reply.status = usb_redir_stall; break;
    case UsbControlResult::LeftTheBus: reply.status = usb_redir_ioerror; break;
  }
  usbredirparser_send_control_packet(s->parser, id, &reply, nullptr, 0);
}

void InterruptCb(void* priv, uint64_t id, usb_redir_interrupt_packet_header* header,
                 uint8_t* data, int) {
  // The card has no interrupt OUT endpoint.
  Session* s = Of(priv);
  if (data) usbredirparser_free_packet_data(s->parser, data);
  usb_redir_interrupt_packet_header reply = *header;
  reply.status = usb_redir_inval;
  reply.length = 0;
  usbredirparser_send_interrupt_packet(s->parser, id, &reply, nullptr, 0);
}

void BulkCb(void* priv, uint64_t id, usb_redir_bulk_packet_header* header, uint8_t* data, int) {
  Session* s = Of(priv);
  if (data) usbredirparser_free_packet_data(s->parser, data);
  usb_redir_bulk_packet_header reply = *header;
  reply.status = usb_redir_inval;
  reply.length = 0;
  reply.length_high = 0;
  usbredirparser_send_bulk_packet(s->parser, id, &reply, nullptr, 0);
}

// The card has no isochronous and no bulk endpoint: every request for one is
// answered, as a device without it would be, with usb_redir_inval.
void StartIsoStreamCb(void* priv, uint64_t id, usb_redir_start_iso_stream_header* request) {
  usb_redir_iso_stream_status_header status{usb_redir_inval, request->endpoint};
  usbredirparser_send_iso_stream_status(Of(priv)->parser, id, &status);
}

void StopIsoStreamCb(void* priv, uint64_t id, usb_redir_stop_iso_stream_header* request) {
  usb_redir_iso_stream_status_header status{usb_redir_inval, request->endpoint};
  usbredirparser_send_iso_stream_status(Of(priv)->parser, id, &status);
}

// An isochronous OUT packet gets no packet back (the protocol sends those
// only towards the guest); the stream it would belong to is reported as
// invalid instead.
void IsoPacketCb(void* priv, uint64_t id, usb_redir_iso_packet_header* header, uint8_t* data, int) {
  Session* s = Of(priv);
  if (data) usbredirparser_free_packet_data(s->parser, data);
  usb_redir_iso_stream_status_header status{usb_redir_inval, header->endpoint};
  usbredirparser_send_iso_stream_status(s->parser, id, &status);
}

void AllocBulkStreamsCb(void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* request) {
  usb_redir_bulk_streams_status_header status{};
  status.endpoints = request->endpoints;
  status.no_streams = 0;
  status.status = usb_redir_inval;
  usbredirparser_send_bulk_streams_status(Of(priv)->parser, id, &status);
}

void FreeBulkStreamsCb(void* priv, uint64_t id, usb_redir_free_bulk_streams_header* request) {
  usb_redir_bulk_streams_status_header status{};
  status.endpoints = request->endpoints;
  status.no_streams = 0;
  status.status = usb_redir_inval;
  usbredirparser_send_bulk_streams_status(Of(priv)->parser, id, &status);
}

void StartBulkReceivingCb(void* priv, uint64_t id,
                          usb_redir_start_bulk_receiving_header* request) {
  usb_redir_bulk_receiving_status_header status{};
  status.stream_id = request->stream_id;
  status.endpoint = request->endpoint;
  status.status = usb_redir_inval;
  usbredirparser_send_bulk_receiving_status(Of(priv)->parser, id, &status);
}

void StopBulkReceivingCb(void* priv, uint64_t id, usb_redir_stop_bulk_receiving_header* request) {
  usb_redir_bulk_receiving_status_header status{};
  status.stream_id = request->stream_id;
  status.endpoint = request->endpoint;
  status.status = usb_redir_inval;
  usbredirparser_send_bulk_receiving_status(Of(priv)->parser, id, &status);
}

// The guest's filter: the card is one device, offered as it is; the rules
// are the callback's to free.
void FilterFilterCb(void* priv, usbredirfilter_rule* rules, int) {
  Of(priv)->Log("client sent a device filter");
  usbredirfilter_free(rules);
}

void FilterRejectCb(void* priv) { Of(priv)->Log("client rejected the device"); }

bool StartParser(Session* s) {
  s->parser = usbredirparser_create();
  if (!s->parser) return false;
  usbredirparser* p = s->parser;
  p->priv = s;
  p->log_func = LogCb;
  p->read_func = ReadCb;
  p->write_func = WriteCb;
  p->hello_func = HelloCb;
  p->reset_func = ResetCb;
  p->set_configuration_func = SetConfigurationCb;
  p->get_configuration_func = GetConfigurationCb;
  p->set_alt_setting_func = SetAltSettingCb;
  p->get_alt_setting_func = GetAltSettingCb;
  p->start_interrupt_receiving_func = StartInterruptCb;
  p->stop_interrupt_receiving_func = StopInterruptCb;
  p->cancel_data_packet_func = CancelCb;
  p->control_packet_func = ControlCb;
  p->interrupt_packet_func = InterruptCb;
  p->bulk_packet_func = BulkCb;
  p->device_disconnect_ack_func = DisconnectAckCb;
  // Every packet a host-side parser hands on has its callback (the parser
  // calls them without looking): a valid packet from a client never lands
  // on a null pointer.
  p->start_iso_stream_func = StartIsoStreamCb;
  p->stop_iso_stream_func = StopIsoStreamCb;
  p->iso_packet_func = IsoPacketCb;
  p->alloc_bulk_streams_func = AllocBulkStreamsCb;
  p->free_bulk_streams_func = FreeBulkStreamsCb;
  p->start_bulk_receiving_func = StartBulkReceivingCb;
  p->stop_bulk_receiving_func = StopBulkReceivingCb;
  p->filter_filter_func = FilterFilterCb;
  p->filter_reject_func = FilterRejectCb;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  // QEMU takes a device for its xHCI controller only from a peer with these.
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  usbredirparser_init(p, "talvox card", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
  return true;
}

void ConnectDevice(Session* s, CardMode mode) {
  s->generation = s->card.busGeneration();
  s->descriptors = DescribeCard(s->card, mode);
  s->configuration = 0;
  s->interruptOn = false;
  const std::vector<uint8_t>& device = s->descriptors.device;

  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface_class[0] = s->descriptors.interfaceClass;
  usbredirparser_send_interface_info(s->parser, &interfaces);

  usb_redir_ep_info_header endpoints{};
  std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
  endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
  endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = device[7];
  if (s->descriptors.hid) {
    int in = EndpointIndex(kCardInterruptIn);
    endpoints.type[in] = usb_redir_type_interrupt;
    endpoints.interval[in] = 1;
    endpoints.max_packet_size[in] = kCardInterruptPacket;
  }
  usbredirparser_send_ep_info(s->parser, &endpoints);

  usb_redir_device_connect_header connect{};
  connect.speed = usb_redir_speed_high;
  connect.vendor_id = static_cast<uint16_t>(device[8] | device[9] << 8);
  connect.product_id = static_cast<uint16_t>(device[10] | device[11] << 8);
  connect.device_version_bcd = static_cast<uint16_t>(device[12] | device[13] << 8);
  usbredirparser_send_device_connect(s->parser, &connect);
  s->connected = true;
  s->disconnectAtMs = 0;
  s->Log(std::string("connected as ") + CardModeName(mode));
}

// Hands the card's input reports to the client as interrupt packets.
void SendReports(Session* s) {
  if (!s->interruptOn) return;
  std::vector<uint8_t> report;
  while (s->card.NextInputReport(s->generation, &report)) {
    for (const auto& packet : SplitIntoPackets(report, kCardInterruptPacket)) {
      usb_redir_interrupt_packet_header header{};
      header.endpoint = kCardInterruptIn;
      header.status = usb_redir_success;
      header.length = static_cast<uint16_t>(packet.size());
      usbredirparser_send_interrupt_packet(s->parser, 0, &header,
                                           const_cast<uint8_t*>(packet.data()),
                                           static_cast<int>(packet.size()));
    }
  }
}

// What the device does on the bus between two looks at the socket.
void FollowTheCard(Session* s) {
  if (!s->helloDone) return;
  if (s->connected) {
    SendReports(s);
    if (s->disconnectAtMs == 0 && s->card.busGeneration() != s->generation) {
      s->disconnectAtMs = NowMs() + kPartingMs;  // the card left the bus
    }
    if (s->disconnectAtMs != 0 && NowMs() >= s->disconnectAtMs) {
      usbredirparser_send_device_disconnect(s->parser);
      s->connected = false;
      s->awaitingAck = usbredirparser_peer_has_cap(s->parser, usb_redir_cap_device_disconnect_ack);
      s->Log("disconnected");
    }
  }
  if (!s->connected && !s->awaitingAck) {
    CardMode mode = s->card.mode();
    if (mode != CardMode::Absent) ConnectDevice(s, mode);
  }
}

}  // namespace

void ServeUsbredirClient(VirtualCard& card, int connection, const std::atomic<bool>& stop,
                         const std::function<void(const std::string&)>& log) {
  Session session(card, log, Fd(connection));
  if (!StartParser(&session)) {
    session.Log("usbredirparser_create failed");
    return;
  }
  session.Log("client connected");
  while (!stop.load() && !session.failed) {
    FollowTheCard(&session);
    // do_write fails too when the socket is only full for now (WriteCb says
    // 0 for EAGAIN, and the parser keeps what is left): only a broken socket
    // (session.failed) ends the session.
    if (usbredirparser_has_data_to_write(session.parser)) usbredirparser_do_write(session.parser);
    if (session.failed) break;
    // A client that does not take its answers gets nothing more read until
    // it does.
    const bool backlog = usbredirparser_get_bufferered_output_size(session.parser) > kMaxBufferedOutput;
    pollfd entry{session.fd.get(), static_cast<short>(backlog ? 0 : POLLIN), 0};
    if (usbredirparser_has_data_to_write(session.parser)) entry.events |= POLLOUT;
    int ready = ::poll(&entry, 1, kTickMs);
    if (ready <= 0) continue;
    if (entry.revents & (POLLERR | POLLNVAL)) break;
    if (!backlog && (entry.revents & (POLLIN | POLLHUP))) {
      session.readBudget = kReadBudget;
      if (usbredirparser_do_read(session.parser) == usbredirparser_read_io_error) break;
    } else if (backlog && (entry.revents & POLLHUP)) {
      break;  // gone without taking what it asked for
    }
  }
  session.Log("client gone");
}

int32_t ServeCardOnUsbredir(VirtualCard& card, const std::string& socketPath,
                            const std::atomic<bool>& stop, const std::function<void()>& onReady,
                            const std::function<void(const std::string&)>& log,
                            std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = socketPath + ": " + why;
    return -1;
  };
  // One client at a time: QEMU's usb-redir device.
  UnixListener listener;
  std::string why;
  if (!listener.Listen(socketPath, SOCK_STREAM, 1, &why)) return fail(why);
  if (onReady) onReady();

  while (!stop.load()) {
    pollfd waiting{listener.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) continue;
    ServeUsbredirClient(card, accepted, stop, log);
  }
  return 0;
}

}  // namespace talvox
