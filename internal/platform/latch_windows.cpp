#include "internal/base/no_destructor.h"
#include "internal/platform/latch.h"
#include "internal/platform/win32.h"

namespace platform {

// The latch is a manual-reset event: once set it stays set, and every wait on it returns.
Latch::Latch() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) read_fd_ = win32::FromNative(event);
}

Latch::~Latch() {
  if (read_fd_ != kNoHandle) ::CloseHandle(win32::Native(read_fd_));
}

void Latch::Trigger() {
  if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
  if (read_fd_ != kNoHandle) ::SetEvent(win32::Native(read_fd_));
}

Latch& ExitLatch() {
  // Threads may still wait on it while the process exits.
  static sys::NoDestructor<Latch> latch;
  return *latch;
}

}  // namespace platform
