#include "card/usbredir/usbredir_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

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
  ssize_t n = ::read(s->fd.get(), data, static_cast<size_t>(count));
  if (n > 0) return static_cast<int>(n);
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

void HelloCb(void* priv, usb_redir_hello_header* hello) {
  Of(priv)->helloDone = true;
  Of(priv)->Log(std::string("client ") + hello->version);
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
    Fd accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.valid()) continue;
    Session session(card, log, std::move(accepted));
    if (!StartParser(&session)) return fail("usbredirparser_create failed");
    session.Log("client connected");
    while (!stop.load() && !session.failed) {
      FollowTheCard(&session);
      if (usbredirparser_has_data_to_write(session.parser) &&
          usbredirparser_do_write(session.parser) != 0) {
        break;
      }
      pollfd entry{session.fd.get(), POLLIN, 0};
      if (usbredirparser_has_data_to_write(session.parser)) entry.events |= POLLOUT;
      int ready = ::poll(&entry, 1, kTickMs);
      if (ready <= 0) continue;
      if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (usbredirparser_do_read(session.parser) == usbredirparser_read_io_error) break;
      }
    }
    session.Log("client gone");
  }
  return 0;
}

}  // namespace talvox
