#include "internal/platform/tcp.h"

#include "internal/platform/sys.h"

namespace platform {

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = other.socket_;
    other.socket_ = kNoHandle;
  }
  return *this;
}

// platform::Close closes a socket on every system.
void TcpConnection::Close() {
  if (socket_ != kNoHandle) platform::Close(socket_);
  socket_ = kNoHandle;
}

}  // namespace platform
