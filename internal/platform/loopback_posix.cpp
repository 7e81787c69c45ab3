#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

sockaddr_in Loopback(int64_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<int64_t> FreeLoopbackPort() {
  // The loopback address itself, not a lookup of "localhost": the cores and the check reach
  // the port at 127.0.0.1, and a resolver call costs time and leaves per-thread state behind.
  constexpr const char* kWhere = "127.0.0.1:0";
  const Fd fd(SocketCloexec(AF_INET, SOCK_STREAM, 0));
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

}  // namespace platform
