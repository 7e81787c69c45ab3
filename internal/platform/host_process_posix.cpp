#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fd.h"
#include "internal/platform/host_process.h"
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

// The handler triggers the exit latch, which ends every wait for standard input or output, and
// points standard input at the null device: a read that is blocked returns EINTR, and a read that
// was about to start finds the end of input, so the loop never sleeps through a signal and its
// reads need no extra system call.
volatile sig_atomic_t received_signal = 0;
int null_device_fd = -1;

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnTerminationSignal(int signo) {
  int saved = errno;
  received_signal = signo;
  ExitLatch().Trigger();
  if (null_device_fd >= 0) ::dup2(null_device_fd, 0);
  errno = saved;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminationSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

Arguments::Arguments(int argc, char** argv) : values_(argv, argv + argc) {
  for (std::string& v : values_) pointers_.push_back(v.data());
  pointers_.push_back(nullptr);
}

void ReserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      Fd null_device(::open("/dev/null", O_RDWR));
      // It stays only where it took the free standard number.
      if (null_device.get() == fd) (void)null_device.release();
    }
  }
}

void InstallTerminationHandlers() {
  // Ignored or blocked signals survive exec. A write to a standard output that the browser has
  // closed must fail with EPIPE and end the host through its orderly write-error path.
  ::signal(SIGPIPE, SIG_IGN);
  // Ignored, it would let the kernel reap ended cores at once: their exit status would be lost,
  // and their pids could be reused while the host may still signal them.
  ::signal(SIGCHLD, SIG_DFL);
  (void)ExitLatch();  // made here, before a handler can trigger it
  null_device_fd = OpenCloexec("/dev/null", O_RDONLY);
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;  // no SA_RESTART: a blocked read must return
  sigemptyset(&sa.sa_mask);
  for (int signo : kTerminationSignals) ::sigaction(signo, &sa, nullptr);
  // Last, so that a termination signal pending in an inherited mask reaches the handler.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

const char* TerminationRequest() {
  switch (received_signal) {
    case 0:
      return nullptr;
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

void WithTerminationHeldOff(const std::function<void()>& work) {
  const sigset_t blocked = TerminationSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  work();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    ::free(symbols);
  }
  return stack;
}

void ExitNow(int code) { ::_exit(code); }

ProcessId OwnProcessId() { return ::getpid(); }

}  // namespace platform
