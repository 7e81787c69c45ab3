// A one-way latch that poll(2) can wait on: the way a signal handler or the exit path wakes every
// thread that waits for a descriptor.
#pragma once

#include <atomic>

#include "internal/platform/types.h"

namespace platform {

// Once triggered it stays triggered, and its descriptor stays readable from then on: a poll that
// includes fd() returns at once, also one that starts after the trigger, so no wake-up is lost
// between a check and a wait.
class Latch {
 public:
  // Makes the pipe behind fd(), close-on-exec. When there is none (no descriptor left), fd() is
  // -1 and waiters must look at triggered() now and then.
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Async-signal-safe, and safe from any number of threads.
  void Trigger();
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }

  // The end to poll for POLLIN (on Windows an event to wait for); -1 when the latch has none.
  Handle fd() const { return read_fd_; }

 private:
  std::atomic<bool> triggered_{false};
  Handle read_fd_ = kNoHandle;
#if !defined(_WIN32)
  Handle write_fd_ = kNoHandle;  // a pipe's other end; Windows sets an event instead
#endif
};

// The latch of the host's end: the exit path and the termination signals trigger it, and every
// wait for standard input or output gives up on it. Made on the first call, which must come
// before a signal handler can trigger it.
Latch& ExitLatch();

}  // namespace platform
