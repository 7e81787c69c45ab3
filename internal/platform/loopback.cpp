#include "internal/platform/loopback.h"

#include <string>

#include "internal/platform/tcp.h"

namespace platform {

Result<bool> LoopbackAccepts(int64_t port, std::chrono::milliseconds wait) {
  TcpConnection connection;
  TcpResult connected = connection.Connect(port, std::chrono::steady_clock::now() + wait);
  if (connected.status == TcpStatus::kNoSocket) {
    return Error{"socket 127.0.0.1:" + std::to_string(port) + ": " + connected.reason};
  }
  return connected.status == TcpStatus::kDone;
}

}  // namespace platform
