// A TCP connection from this process to 127.0.0.1 whose every step is bounded by a deadline:
// connecting, sending and receiving never block past it. Made for clients of a local proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/types.h"

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// How one step on a connection ended.
enum class TcpStatus {
  kDone,      // connected; sent every byte; received at least one byte
  kTimedOut,  // the deadline came first
  kClosed,    // Receive: the peer ended its sending (the end of input), before any byte
  kNoSocket,  // Connect: the system gave no socket (no descriptor left, say)
  kFailed,    // the system refused the step: the connection was refused, reset, broken
};

struct TcpResult {
  TcpResult(TcpStatus status_ = TcpStatus::kDone, size_t bytes_ = 0, std::string reason_ = "")
      : status(status_), bytes(bytes_), reason(std::move(reason_)) {}

  TcpStatus status;
  size_t bytes;        // Receive: how many bytes came, when kDone
  std::string reason;  // kNoSocket and kFailed: the system's words, e.g. "Connection refused"

  explicit operator bool() const { return status == TcpStatus::kDone; }
};

// Readies the system's sockets for this process, once (Windows Sockets' start-up; nothing on
// POSIX): for a caller that times a connection, before the clock starts. The first Connect does it
// otherwise, and reports its failure as kNoSocket. Thread-safe.
void PrepareTcp();

// One connection, or none; closes its socket when it goes. The socket is non-blocking, and never
// inherited by a child process; a send to a peer that has gone fails, it raises no signal. Every
// step reports kTimedOut at once when its deadline has passed, so that a peer that trickles bytes
// cannot outlast it either. Movable, not copyable. One connection is for one thread at a time;
// any number of connections may be used on as many threads at once.
class TcpConnection {
 public:
  TcpConnection() = default;
  TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = kNoHandle;
  }
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { Close(); }

  // Closes the connection held, if any, and connects to 127.0.0.1:`port` (1 to 65535), waiting
  // until `deadline` at most. Holds the connection on kDone, none otherwise. A refused connection
  // is kFailed with the system's reason.
  TcpResult Connect(int64_t port, Deadline deadline);

  // Sends every byte of `data`, waiting for room as long as `deadline` allows. kFailed when the
  // peer has gone (reset, broken pipe).
  TcpResult Send(std::string_view data, Deadline deadline);

  // Waits until some bytes have come, or the end of input, or `deadline`, and puts up to `size`
  // of them into `buffer`: kDone with their count; kClosed at the end of input.
  TcpResult Receive(char* buffer, size_t size, Deadline deadline);

  bool connected() const { return socket_ != kNoHandle; }

  // Closes the connection held, if any; a step on it afterwards fails.
  void Close();

 private:
  Handle socket_ = kNoHandle;
};

}  // namespace platform
