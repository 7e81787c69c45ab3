// An owned file descriptor that closes itself, and a pipe made of two of them.
#pragma once

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform {

// Owns one descriptor, or none (-1), and closes it when it goes: in the destructor, on reset and
// when another is moved over it. The close is never retried on EINTR. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; -1 (or any negative value) holds none.
  explicit Fd(Handle fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned by this object; -1 when it holds none.
  Handle get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it from then on; holds none afterwards.
  [[nodiscard]] Handle release() {
    Handle fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor, unless it is `fd` itself, and takes ownership of `fd`.
  void reset(Handle fd = kNoHandle);

 private:
  Handle fd_ = kNoHandle;
};

// Both ends of a pipe, each close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe with both ends close-on-exec (see PipeCloexec); error "pipe: <reason>".
Result<Pipe> OpenPipe();

}  // namespace platform
