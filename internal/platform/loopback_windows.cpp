#include <string>

#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

int LastSocketErrno() { return win32::ErrnoOf(static_cast<DWORD>(::WSAGetLastError())); }

// A TCP socket that no child inherits. Holds none, with errno set, when that fails.
Fd OpenTcpSocket() { return Fd(SocketCloexec(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

SOCKET Native(const Fd& fd) { return static_cast<SOCKET>(fd.get()); }

sockaddr_in Loopback(int64_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<int64_t> FreeLoopbackPort() {
  // The loopback address itself, not a lookup of "localhost": the cores and the check reach
  // the port at 127.0.0.1.
  //
  // A plain bind, as the core makes its own: then the system answers the probe as it will answer
  // the core. SO_REUSEADDR would let the probe share a port that a listener holds (on Windows it
  // does more than skip TIME_WAIT); SO_EXCLUSIVEADDRUSE changes nothing here, as a bind to
  // 127.0.0.1 fails beside another socket on that address with or without it, and the probe holds
  // the port only between its bind and its close.
  constexpr const char* kWhere = "127.0.0.1:0";
  const Fd fd = OpenTcpSocket();
  if (!fd.valid()) return SysError("socket", kWhere, errno);
  sockaddr_in addr = Loopback(0);
  int addr_len = sizeof addr;
  if (::bind(Native(fd), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    return SysError("bind", kWhere, LastSocketErrno());
  }
  if (::listen(Native(fd), 1) != 0) return SysError("listen", kWhere, LastSocketErrno());
  if (::getsockname(Native(fd), reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    return SysError("getsockname", kWhere, LastSocketErrno());
  }
  return int64_t{::ntohs(addr.sin_port)};
}

}  // namespace platform
