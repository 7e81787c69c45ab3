#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

// A TCP socket that is close-on-exec, and non-blocking if asked. Holds none, with errno set,
// when either step fails.
Fd OpenTcpSocket(bool nonblocking) {
  Fd fd(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  if (fd.valid() && nonblocking &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

sockaddr_in Loopback(int64_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Whether the non-blocking connect in progress on `fd` completes within `wait_ms`.
bool ConnectCompletes(const Fd& fd, int wait_ms) {
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

Result<int64_t> FreeLoopbackPort() {
  // The loopback address itself, not a lookup of "localhost": the cores and the check reach
  // the port at 127.0.0.1, and a resolver call costs time and leaves per-thread state behind.
  constexpr const char* kWhere = "127.0.0.1:0";
  const Fd fd = OpenTcpSocket(false);
  if (!fd.valid()) return SysError("socket", kWhere, errno);
  sockaddr_in addr = Loopback(0);
  socklen_t addr_len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) < 0) {
    return SysError("bind", kWhere, errno);
  }
  if (::listen(fd.get(), 1) < 0) return SysError("listen", kWhere, errno);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
    return SysError("getsockname", kWhere, errno);
  }
  return int64_t{ntohs(addr.sin_port)};
}

Result<bool> LoopbackAccepts(int64_t port, std::chrono::milliseconds wait) {
  const Fd fd = OpenTcpSocket(true);
  if (!fd.valid()) return SysError("socket", "127.0.0.1:" + std::to_string(port), errno);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EINPROGRESS && ConnectCompletes(fd, static_cast<int>(wait.count()));
}

}  // namespace platform
