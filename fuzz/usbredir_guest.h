// A usbredir guest (the side QEMU's usb-redir device is) talking to the
// card's usbredir server over a socket pair: libusbredirparser in guest mode
// on one end, ServeUsbredirClient on its own thread on the other. The tests
// send it the packets a guest may send and read the answers; the seed corpus
// of fuzz_usbredir_server is what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <usbredirparser.h>

#include "card/usbredir/usbredir_server.h"
#include "card/virtual_card.h"
#include "device/clock.h"

namespace talvox::usbredir_guest {

class GuestSession {
 public:
  // What came back from the server, by packet kind.
  struct Answers {
    bool hello = false;
    bool connected = false;
    std::vector<uint8_t> isoStreamStatus;       // status of each
    std::vector<uint8_t> bulkStreamsStatus;
    std::vector<uint8_t> bulkReceivingStatus;
    std::vector<uint8_t> controlStatus;
    std::vector<uint8_t> configurationStatus;
  };

  // `version`: what the guest's hello calls it; `log` gets the server's log.
  explicit GuestSession(VirtualCardConfig config = {}, const char* version = "talvox test guest",
                        std::function<void(const std::string&)> log = {})
      : card_(std::move(config), SystemClock()), log_(std::move(log)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    guest_ = fds[0];
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(guest_, F_SETFL, O_NONBLOCK);
    server_ = std::thread([this, fd = fds[1]] {
      ServeUsbredirClient(card_, fd, stop_, log_);
      ended_.store(true);
    });
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = [](void*, int, const char*) {};
    parser_->read_func = [](void* priv, uint8_t* data, int count) {
      const ssize_t n = ::read(Of(priv)->guest_, data, static_cast<size_t>(count));
      return n > 0 ? static_cast<int>(n) : n == 0 ? -1 : 0;
    };
    parser_->write_func = [](void* priv, uint8_t* data, int count) {
      GuestSession* g = Of(priv);
      const ssize_t n = ::send(g->guest_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
      if (n > 0) g->written_.insert(g->written_.end(), data, data + n);
      return n >= 0 ? static_cast<int>(n) : 0;
    };
    parser_->hello_func = [](void* priv, usb_redir_hello_header*) { Of(priv)->answers_.hello = true; };
    parser_->device_connect_func = [](void* priv, usb_redir_device_connect_header*) {
      Of(priv)->answers_.connected = true;
    };
    parser_->device_disconnect_func = [](void*) {};
    parser_->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
    parser_->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
    parser_->configuration_status_func = [](void* priv, uint64_t, usb_redir_configuration_status_header* h) {
      Of(priv)->answers_.configurationStatus.push_back(h->status);
    };
    parser_->alt_setting_status_func = [](void*, uint64_t, usb_redir_alt_setting_status_header*) {};
    parser_->iso_stream_status_func = [](void* priv, uint64_t, usb_redir_iso_stream_status_header* h) {
      Of(priv)->answers_.isoStreamStatus.push_back(h->status);
    };
    parser_->interrupt_receiving_status_func = [](void*, uint64_t,
                                                  usb_redir_interrupt_receiving_status_header*) {};
    parser_->bulk_streams_status_func = [](void* priv, uint64_t, usb_redir_bulk_streams_status_header* h) {
      Of(priv)->answers_.bulkStreamsStatus.push_back(h->status);
    };
    parser_->bulk_receiving_status_func = [](void* priv, uint64_t,
                                             usb_redir_bulk_receiving_status_header* h) {
      Of(priv)->answers_.bulkReceivingStatus.push_back(h->status);
    };
    parser_->control_packet_func = [](void* priv, uint64_t, usb_redir_control_packet_header* h,
                                      uint8_t* data, int) {
      Of(priv)->answers_.controlStatus.push_back(h->status);
      if (data) usbredirparser_free_packet_data(Of(priv)->parser_, data);
    };
    parser_->bulk_packet_func = [](void* priv, uint64_t, usb_redir_bulk_packet_header*, uint8_t* data, int) {
      if (data) usbredirparser_free_packet_data(Of(priv)->parser_, data);
    };
    parser_->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header*, uint8_t* data, int) {
      if (data) usbredirparser_free_packet_data(Of(priv)->parser_, data);
    };
    parser_->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header*,
                                        uint8_t* data, int) {
      if (data) usbredirparser_free_packet_data(Of(priv)->parser_, data);
    };
    parser_->buffered_bulk_packet_func = [](void* priv, uint64_t, usb_redir_buffered_bulk_packet_header*,
                                            uint8_t* data, int) {
      if (data) usbredirparser_free_packet_data(Of(priv)->parser_, data);
    };
    // As QEMU's usb-redir device announces itself.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_bulk_streams, usb_redir_cap_connect_device_version,
                    usb_redir_cap_filter, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length,
                    usb_redir_cap_bulk_receiving, usb_redir_cap_device_disconnect_ack}) {
      usbredirparser_caps_set_cap(caps, cap);
    }
    usbredirparser_init(parser_, version, caps, USB_REDIR_CAPS_SIZE, 0);
  }

  ~GuestSession() {
    stop_.store(true);
    if (guest_ >= 0) ::shutdown(guest_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (parser_) usbredirparser_destroy(parser_);
    if (guest_ >= 0) ::close(guest_);
  }

  usbredirparser* parser() { return parser_; }
  const Answers& answers() const { return answers_; }
  // Every byte the guest has sent so far.
  const std::vector<uint8_t>& written() const { return written_; }

  // Exchanges packets until `done` or `ms` have passed; whether `done` came.
  bool PumpUntil(const std::function<bool(const Answers&)>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (usbredirparser_has_data_to_write(parser_)) usbredirparser_do_write(parser_);
      pollfd entry{guest_, POLLIN, 0};
      if (::poll(&entry, 1, 5) > 0 && usbredirparser_do_read(parser_) == usbredirparser_read_io_error) {
        return done(answers_);
      }
      if (done(answers_) && !usbredirparser_has_data_to_write(parser_)) return true;
    }
    return done(answers_);
  }
  // Sends bytes as they are, after what the parser has queued: a packet the
  // guest-mode parser itself would not send (it checks what the endpoints
  // are), which a host-mode parser still hands on.
  void SendRaw(const std::vector<uint8_t>& bytes) {
    while (usbredirparser_has_data_to_write(parser_)) usbredirparser_do_write(parser_);
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(guest_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) at += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    written_.insert(written_.end(), bytes.begin(), bytes.begin() + static_cast<long>(at));
  }
  // A packet as the wire has it with 64-bit ids: type, length, id, then the
  // type's header and data, little-endian.
  static std::vector<uint8_t> Packet(uint32_t type, uint64_t id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes;
    auto put = [&bytes](uint64_t value, int size) {
      for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(type, 4);
    put(body.size(), 4);
    put(id, 8);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }

  // Sends only (the guest reads nothing) until `ms` pass without progress or
  // `limit` bytes went out; how many did.
  size_t SendWithoutReading(size_t limit, int ms = 1000) {
    auto last = std::chrono::steady_clock::now();
    size_t before = written_.size();
    while (written_.size() < limit && usbredirparser_has_data_to_write(parser_)) {
      usbredirparser_do_write(parser_);
      if (written_.size() != before) {
        before = written_.size();
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(ms)) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return written_.size();
  }
  bool ServerEnded() const { return ended_.load(); }
  // Asks the server to stop; whether its session ended within `ms`.
  bool StopServer(int ms) {
    stop_.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ended_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended_.load();
  }
  bool Connect() {
    return PumpUntil([](const Answers& a) { return a.hello && a.connected; });
  }

 private:
  static GuestSession* Of(void* priv) { return static_cast<GuestSession*>(priv); }

  VirtualCard card_;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  int guest_ = -1;
  std::thread server_;
  usbredirparser* parser_ = nullptr;
  Answers answers_;
  std::vector<uint8_t> written_;
};

}  // namespace talvox::usbredir_guest
