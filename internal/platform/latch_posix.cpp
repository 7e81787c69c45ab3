#include <fcntl.h>
#include <unistd.h>

#include "internal/base/no_destructor.h"
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"

namespace platform {

static_assert(std::atomic<bool>::is_always_lock_free, "Trigger runs in signal handlers");

Latch::Latch() {
  int fds[2];
  if (PipeCloexec(fds) != 0) return;
  // One byte is all it ever holds; a full pipe must not block a second Trigger.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Latch::~Latch() {
  if (read_fd_ >= 0) Close(read_fd_);
  if (write_fd_ >= 0) Close(write_fd_);
}

void Latch::Trigger() {
  if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
  if (write_fd_ >= 0) {
    const char byte = 0;
    (void)WriteRetry(write_fd_, &byte, 1);
  }
}

Latch& ExitLatch() {
  // Threads may still wait on it while the process exits.
  static sys::NoDestructor<Latch> latch;
  return *latch;
}

}  // namespace platform
