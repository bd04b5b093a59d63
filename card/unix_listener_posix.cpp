#include "card/unix_listener_posix.h"

#include "base/system_error_text.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvox {
namespace {

// The errno of a connect to the socket at `address`; 0 when it connected.
int ConnectError(const sockaddr_un& address, int type) {
  Fd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return errno;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  return errno;
}

}  // namespace

bool UnixListener::Listen(const std::string& path, int type, int backlog, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    fd_.Reset();
    return false;
  };
  sockaddr_un address;
  if (!FillAddress(path, &address)) return fail("套接字路径为空或过长");
  fd_ = Fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) return fail("无法创建套接字: " + ErrnoText(errno));
  // Only the serving user may connect. Linux gives the socket file the mode of
  // the socket (less the umask) when it binds, so set before bind the file is
  // never open to others, not even for a moment.
  if (::fchmod(fd_.get(), S_IRUSR | S_IWUSR) != 0) {
    return fail("无法设置套接字的权限: " + ErrnoText(errno));
  }
  // A socket file left by an earlier server would make bind fail, so it is
  // removed, but only when a connect is refused: nobody listens there any
  // more. A full listen queue (EAGAIN) is a live server with clients waiting,
  // and any other answer is not ours to judge. A file that is not a socket is
  // never removed (bind then fails).
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    const int refused = ConnectError(address, type);
    if (refused == 0 || refused == EAGAIN) {
      return fail("此套接字上已有一块声卡在运行");
    }
    if (refused != ECONNREFUSED) {
      return fail("路径上已有一个无法检查的套接字: " + ErrnoText(refused));
    }
    ::unlink(path.c_str());
  }
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("无法绑定套接字: " + ErrnoText(errno));
  }
  path_ = path;
  struct stat bound {};
  known_ = ::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode);
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
  if (::listen(fd_.get(), backlog) != 0) {
    const int error = errno;
    RemoveIfStillOurs();
    return fail("无法监听套接字: " + ErrnoText(error));
  }
  return true;
}

void UnixListener::RemoveIfStillOurs() {
  struct stat info;
  if (known_ && ::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      info.st_dev == device_ && info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  known_ = false;
}

UnixListener::~UnixListener() {
  fd_.Reset();
  RemoveIfStillOurs();
}

}  // namespace talvox
