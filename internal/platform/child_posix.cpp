#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "internal/platform/child.h"
#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <thread>

#include "internal/platform/sys.h"

namespace platform {

Fd OpenExitWatch(pid_t pid) {
#if defined(__APPLE__)
  Fd kq(::kqueue());
  if (!kq.valid()) return kq;
  ::fcntl(kq.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  // ESRCH: the process has already ended; the caller's look finds that.
  if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) < 0) return Fd();
  return kq;
#elif defined(SYS_pidfd_open)
  // Close-on-exec from its creation; the kernel has it since 5.3.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

void Child::AwaitExit(Clock::time_point deadline) const {
  if (!exit_watch_.valid()) {
    // No exit watch on this system: a short nap between looks keeps the wait cheap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  pollfd p{exit_watch_.get(), POLLIN, 0};
  (void)::poll(&p, 1, MillisLeft(deadline));  // an EINTR, like the exit, makes the caller look
}

bool Child::WaitUntil(Clock::time_point deadline, int* status) {
  while (pid_ > 0) {
    const pid_t r = WaitPidRetry(pid_, status, WNOHANG);
    if (r == pid_ || r < 0) {
      Forget();
      return r > 0;
    }
    if (Clock::now() >= deadline) return false;
    AwaitExit(deadline);
  }
  return false;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (WaitPidRetry(pid_, &status, 0) != pid_) status = -1;
  Forget();
  return status;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // ESRCH is fine: it has ended and waits to be reaped
  int status = 0;
  WaitPidRetry(pid_, &status, 0);
  Forget();
}

}  // namespace platform
