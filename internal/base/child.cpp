#include "internal/base/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "internal/base/sys.h"

namespace sys {

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Result<Child> Child::Start(const SpawnOptions& options) {
  Result<pid_t> pid = Spawn(options);
  if (!pid) return pid.error();
  return Child(*pid);
}

bool Child::WaitUntil(Clock::time_point deadline, int* status) {
  while (pid_ > 0) {
    const pid_t r = WaitPidRetry(pid_, status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return r > 0;
    }
    if (Clock::now() >= deadline) return false;
    // waitpid has no deadline of its own; a short nap between looks keeps the wait cheap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (WaitPidRetry(pid_, &status, 0) != pid_) status = -1;
  pid_ = -1;
  return status;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // ESRCH is fine: it has ended and waits to be reaped
  int status = 0;
  WaitPidRetry(pid_, &status, 0);
  pid_ = -1;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string ReadUntil(int fd, Clock::time_point deadline, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ReadRetry(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::min(static_cast<size_t>(n), max - std::min(max, out.size())));
  }
  return out;
}

}  // namespace sys
