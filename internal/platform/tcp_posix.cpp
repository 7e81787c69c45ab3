#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/sys.h"
#include "internal/platform/tcp.h"
#include "internal/platform/wait.h"

namespace platform {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE, set on the socket, keeps SIGPIPE away instead
#endif

TcpResult Failure(TcpStatus status, int err) { return {status, 0, std::strerror(err)}; }

// The longest single poll(2). Linux lets a poll's timer fire late by a thousandth of its timeout
// (5 ms of 5 s); a long wait made of short polls ends within a millisecond of its deadline.
constexpr int64_t kLongestPollMs = 250;

// The time to poll(2) for on the way to `deadline`: whole milliseconds rounded up, so that a wait
// never ends short of it and spins, and kLongestPollMs at most.
int PollMilliseconds(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestPollMs));
}

// Waits until `fd` is ready for `want` (or broken, or hung up: the next call on it tells how), or
// `deadline`. kDone when ready.
TcpResult AwaitReady(Handle fd, unsigned want, Deadline deadline) {
  for (;;) {
    WaitItem item{fd, want, 0};
    int ready = WaitFor(&item, 1, PollMilliseconds(deadline));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Failure(TcpStatus::kFailed, errno);
    if (ready == 0 && Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  }
}

// A socket for the connection: close-on-exec, non-blocking, without SIGPIPE. None, with errno
// set, when a step fails.
Handle OpenSocket() {
  Handle fd = SocketCloexec(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoHandle;
  bool ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  if (!ok) {
    int err = errno;
    Close(fd);
    errno = err;
    return kNoHandle;
  }
  return fd;
}

}  // namespace

void PrepareTcp() {}

TcpResult TcpConnection::Connect(int64_t port, Deadline deadline) {
  Close();
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  Handle fd = OpenSocket();
  if (fd == kNoHandle) return Failure(TcpStatus::kNoSocket, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  // Interrupted, the connection goes on in the background as if it had been left to do so.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS && errno != EINTR) {
    err = errno;
  } else if (TcpResult ready = AwaitReady(fd, kWritable, deadline); !ready) {
    platform::Close(fd);
    return ready;
  } else {
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  }
  if (err != 0) {
    platform::Close(fd);
    return Failure(TcpStatus::kFailed, err);
  }
  socket_ = fd;
  return {};
}

TcpResult TcpConnection::Send(std::string_view data, Deadline deadline) {
  if (socket_ == kNoHandle) return Failure(TcpStatus::kFailed, ENOTCONN);
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  while (!data.empty()) {
    ByteCount n = ::send(socket_, data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (TcpResult ready = AwaitReady(socket_, kWritable, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      return Failure(TcpStatus::kFailed, errno);
    }
  }
  return {};
}

TcpResult TcpConnection::Receive(char* buffer, size_t size, Deadline deadline) {
  if (socket_ == kNoHandle) return Failure(TcpStatus::kFailed, ENOTCONN);
  if (Deadline::clock::now() >= deadline) return TcpStatus::kTimedOut;
  for (;;) {
    ByteCount n = ::recv(socket_, buffer, size, 0);
    if (n > 0) return {TcpStatus::kDone, static_cast<size_t>(n)};
    if (n == 0) return TcpStatus::kClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (TcpResult ready = AwaitReady(socket_, kReadable, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      return Failure(TcpStatus::kFailed, errno);
    }
  }
}

}  // namespace platform
