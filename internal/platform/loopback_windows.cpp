// clang-format off
#include "internal/platform/win32.h"
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <string>

#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/sys.h"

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

// Windows answers a refused SYN by sending it again, twice, before it reports
// WSAECONNREFUSED: about two seconds for a port where nobody listens. A probe wants the refusal
// at once. Where the system does not take the setting (before Windows 10 1703, and wine), the
// wait bounds the probe all the same.
void RefuseAtOnce(const Fd& fd) {
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(Native(fd), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned,
                   nullptr, nullptr);
}

// Whether the non-blocking connect in progress on `fd` completes within `wait`. select, not
// WSAPoll: before Windows 10 2004 WSAPoll never reports a connect that failed, which would hold
// every refused probe for the whole wait. A failed connect shows in the exception set.
bool ConnectCompletes(const Fd& fd, std::chrono::milliseconds wait) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT32_MAX);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Native(fd), &writable);
  FD_SET(Native(fd), &failed);
  if (::select(0, nullptr, &writable, &failed, &tv) != 1) return false;
  return FD_ISSET(Native(fd), &writable) != 0;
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

Result<bool> LoopbackAccepts(int64_t port, std::chrono::milliseconds wait) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const Fd fd = OpenTcpSocket();
  if (!fd.valid()) return SysError("socket", where, errno);
  u_long nonblocking = 1;
  if (::ioctlsocket(Native(fd), FIONBIO, &nonblocking) != 0) {
    return SysError("socket", where, LastSocketErrno());
  }
  RefuseAtOnce(fd);
  sockaddr_in addr = Loopback(port);
  if (::connect(Native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  return ::WSAGetLastError() == WSAEWOULDBLOCK && ConnectCompletes(fd, wait);
}

}  // namespace platform
