// clang-format off
#include <winsock2.h>  // before every other Windows header
// clang-format on
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>

#include "internal/platform/tcp.h"

namespace platform {
namespace {

// The system's words for a Windows Sockets error, without the closing full stop and line end.
std::string ErrorText(int code) {
  char text[512];
  DWORD size = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out(text, size);
  while (!out.empty() &&
         (out.back() == '\r' || out.back() == '\n' || out.back() == '.' || out.back() == ' ')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

TcpResult Failure(TcpStatus status, int code) { return {status, 0, ErrorText(code)}; }

// Windows Sockets started once for the process, and never cleaned up: connections may be in use
// on other threads until the process ends. 0, or the error WSAStartup gave.
int Started() {
  static int error = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

SOCKET AsSocket(Handle handle) { return static_cast<SOCKET>(handle); }

// The time left until `deadline`, in whole milliseconds rounded up so that a wait never ends
// short of it and spins.
int64_t MillisecondsLeft(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now());
  return std::clamp<int64_t>(left.count(), 0, INT_MAX);
}

// Waits until `socket` is ready for `events` (POLLRDNORM, POLLWRNORM), broken or hung up (the
// next call on it tells how), or `deadline`. kDone when ready.
TcpResult AwaitReady(SOCKET socket, SHORT events, Deadline deadline) {
  for (;;) {
    WSAPOLLFD item{socket, events, 0};
    int ready = ::WSAPoll(&item, 1, static_cast<INT>(MillisecondsLeft(deadline)));
    if (ready > 0) return {};
    if (ready < 0) return Failure(TcpStatus::kFailed, ::WSAGetLastError());
    if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  }
}

// Waits for a connection in progress. select, not WSAPoll: before Windows 10 2004, WSAPoll never
// reports a connection that failed. 0 once connected, the connection's error, or -1 when the
// deadline came first.
int AwaitConnected(SOCKET socket, Deadline deadline) {
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    int64_t left = MillisecondsLeft(deadline);
    timeval timeout{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    int ready = ::select(0, nullptr, &writable, &failed, &timeout);
    if (ready < 0) return ::WSAGetLastError();
    if (ready > 0) {
      int error = 0;
      int size = sizeof error;
      if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return ::WSAGetLastError();
      }
      if (error != 0) return error;
      if (FD_ISSET(socket, &writable)) return 0;
      return WSAECONNREFUSED;  // reported failed, but without its error
    }
    if (Deadline::clock::now() >= deadline) return -1;
  }
}

// A socket for the connection: not inherited by child processes, non-blocking; a refused
// connection fails at once rather than after the second's worth of retries that Windows gives
// every connection by default. INVALID_SOCKET, with the error in `*error`, when a step fails.
SOCKET OpenSocket(int* error) {
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    *error = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonblocking) != 0) {
    *error = ::WSAGetLastError();
    ::closesocket(socket);
    return INVALID_SOCKET;
  }
  // Best effort: older systems (and wine) do not know the option and retry as before.
  TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                 TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr,
             nullptr);
  return socket;
}

}  // namespace

void PrepareTcp() { Started(); }

TcpResult TcpConnection::Connect(int64_t port, Deadline deadline) {
  Close();
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  if (int error = Started(); error != 0) return Failure(TcpStatus::kNoSocket, error);
  int error = 0;
  SOCKET socket = OpenSocket(&error);
  if (socket == INVALID_SOCKET) return Failure(TcpStatus::kNoSocket, error);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) error = AwaitConnected(socket, deadline);
  }
  if (error != 0) {
    ::closesocket(socket);
    if (error < 0) return TcpStatus::kTimedOut;
    return Failure(TcpStatus::kFailed, error);
  }
  socket_ = static_cast<Handle>(socket);
  return {};
}

TcpResult TcpConnection::Send(std::string_view data, Deadline deadline) {
  if (socket_ == kNoHandle) return Failure(TcpStatus::kFailed, WSAENOTCONN);
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    int n = ::send(AsSocket(socket_), data.data(), chunk, 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (int error = ::WSAGetLastError(); error == WSAEWOULDBLOCK) {
      if (TcpResult ready = AwaitReady(AsSocket(socket_), POLLWRNORM, deadline); !ready) {
        return ready;
      }
    } else if (error != WSAEINTR) {
      return Failure(TcpStatus::kFailed, error);
    }
  }
  return {};
}

TcpResult TcpConnection::Receive(char* buffer, size_t size, Deadline deadline) {
  if (socket_ == kNoHandle) return Failure(TcpStatus::kFailed, WSAENOTCONN);
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    int n = ::recv(AsSocket(socket_), buffer, chunk, 0);
    if (n > 0) return {TcpStatus::kDone, static_cast<size_t>(n)};
    if (n == 0) return TcpStatus::kClosed;
    if (int error = ::WSAGetLastError(); error == WSAEWOULDBLOCK) {
      if (TcpResult ready = AwaitReady(AsSocket(socket_), POLLRDNORM, deadline); !ready) {
        return ready;
      }
    } else if (error != WSAEINTR) {
      return Failure(TcpStatus::kFailed, error);
    }
  }
}

}  // namespace platform
