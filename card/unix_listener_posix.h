// The listening Unix-domain socket of a card server (the socket card's and the
// usbredir one's). Its clients are other local programs, not all of them ours,
// so the socket file is the serving user's alone (mode 0600), it is taken over
// only when nobody listens on it any more, and it is removed at the end only
// while it is still the one this listener bound.
#pragma once

#include <sys/types.h>

#include <string>

#include "device/served/socket_io_posix.h"

namespace talvox {

class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener();  // closes, and removes the socket file while it is still ours
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Binds and listens at `path` with a non-blocking socket of `type`
  // (SOCK_SEQPACKET, SOCK_STREAM). False with *why.
  bool Listen(const std::string& path, int type, int backlog, std::string* why);
  int fd() const { return fd_.get(); }

 private:
  void RemoveIfStillOurs();

  Fd fd_;
  std::string path_;
  bool known_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace talvox
