// The parts of a child's ownership and of the reads with a deadline that every system shares.
#include "internal/platform/child.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/platform/sys.h"
#include "internal/platform/wait.h"

namespace platform {

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_watch_(std::move(other.exit_watch_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    exit_watch_ = std::move(other.exit_watch_);
  }
  return *this;
}

Result<Child> Child::Start(const SpawnOptions& options) {
  Result<ProcessId> pid = Spawn(options);
  if (!pid) return pid.error();
  return Child(*pid);
}

void Child::Forget() {
  pid_ = -1;
  exit_watch_.reset();
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string ReadUntil(Handle fd, Clock::time_point deadline, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    WaitItem item{fd, kReadable, 0};
    const int ready = WaitFor(&item, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ByteCount n = ReadRetry(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::min(static_cast<size_t>(n), max - std::min(max, out.size())));
  }
  return out;
}

}  // namespace platform
