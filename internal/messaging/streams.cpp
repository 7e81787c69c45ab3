#include "internal/messaging/streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/platform/sys.h"
#include "internal/platform/wait.h"

namespace messaging {
namespace {

// How long a wait lasts between looks at a latch that has no descriptor to poll.
constexpr int kLatchWithoutPipeMs = 50;

// Once the input has ended, how long the output may stand still before the writer gives up: a
// peer that closed its end but still reads gets its replies, one that does neither ends the host.
constexpr int kOutputAfterInputEndMs = 300;

constexpr size_t kTakeInChunk = size_t{64} * 1024;

// How long a writer waits for the write lock between looks at the latch and the input.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

int PollTimeout(const platform::Latch& exit) { return exit.fd() < 0 ? kLatchWithoutPipeMs : -1; }

Error WriteError(int err) { return platform::SysError("write", "/dev/stdout", err); }

}  // namespace

platform::ByteCount Input::ReadThunk(void* self, void* buf, size_t len) {
  return static_cast<Input*>(self)->Read(buf, len);
}

platform::ByteCount Input::Read(void* buf, size_t len) {
  if (exit_.triggered()) {
    errno = ECANCELED;
    return -1;
  }
  if (ahead_pos_ < ahead_.size()) {
    size_t n = std::min(len, ahead_.size() - ahead_pos_);
    std::memcpy(buf, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    if (ahead_pos_ == ahead_.size()) {
      ahead_.clear();
      ahead_pos_ = 0;
    }
    return static_cast<platform::ByteCount>(n);
  }
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  if (ended_) return 0;
  return ReadDescriptor(buf, len);
}

int Input::WaitServingWatch() {
  for (;;) {
    const platform::Handle watched = watch_.fd ? watch_.fd() : platform::kNoHandle;
    if (watched == -1) return 0;
    platform::WaitItem fds[3] = {{fd_, platform::kReadable},
                                 {exit_.fd(), platform::kReadable},
                                 {std::max<platform::Handle>(watched, -1), platform::kReadable}};
    const bool look = watched == kLookNowAndThen;
    const int ready = platform::WaitFor(fds, 3, look ? kLookPeriodMs : PollTimeout(exit_));
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return -1;
    if (exit_.triggered()) {
      errno = ECANCELED;
      return -1;
    }
    if (ready > 0 && fds[0].got != 0) return 0;
    if ((ready > 0 && fds[2].got != 0) || (ready == 0 && look)) watch_.ready();
  }
}

platform::ByteCount Input::ReadDescriptor(void* buf, size_t len) {
  if (WaitServingWatch() < 0) return -1;
  for (;;) {
    platform::ByteCount n = platform::ReadOnce(fd_, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A signal handler triggers the latch before the read sees EINTR.
    if (exit_.triggered()) {
      errno = ECANCELED;
      return -1;
    }
    if (errno != EINTR) {
      platform::WaitItem fds[2] = {{fd_, platform::kReadable}, {exit_.fd(), platform::kReadable}};
      if (platform::WaitFor(fds, 2, PollTimeout(exit_)) < 0 && errno != EINTR && errno != EAGAIN) {
        return -1;
      }
    }
  }
}

platform::WaitItem Input::watch() const {
  if (hung_up()) return platform::WaitItem{};
  return platform::WaitItem{fd_, Full() ? platform::kHangUp : platform::kReadable};
}

void Input::Watched(unsigned got) {
  if (got == 0 || hung_up()) return;
  // Beyond the limit nothing but the hang-up was asked for; unread bytes may still wait.
  if (Full()) {
    hung_up_ = true;
  } else {
    TakeIn();
  }
}

bool Input::HasHungUp() {
  if (hung_up()) return true;
  platform::WaitItem p{fd_, platform::kHangUp};
  if (platform::WaitFor(&p, 1, 0) > 0 && p.got != 0) hung_up_ = true;
  return hung_up();
}

void Input::TakeIn() {
  const size_t old = ahead_.size();
  ahead_.resize(old + kTakeInChunk);
  platform::ByteCount n = platform::ReadOnce(fd_, ahead_.data() + old, kTakeInChunk);
  ahead_.resize(old + static_cast<size_t>(std::max<platform::ByteCount>(n, 0)));
  if (n == 0) ended_ = true;
  if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) error_ = errno;
}

Result<std::unique_lock<sys::TimedMutex>> LockWaiting(sys::TimedMutex& mutex,
                                                      const platform::Latch& exit, Input* input) {
  std::unique_lock<sys::TimedMutex> lock(mutex, std::defer_lock);
  std::optional<Clock::time_point> give_up;
  while (!lock.try_lock_for(kLockSlice)) {
    if (exit.triggered()) return WriteError(ECANCELED);
    if (input == nullptr) continue;
    platform::WaitItem watch = input->watch();
    if (platform::WaitFor(&watch, 1, 0) > 0) input->Watched(watch.got);
    if (!input->hung_up()) continue;
    if (!give_up) give_up = Clock::now() + std::chrono::milliseconds(kOutputAfterInputEndMs);
    if (Clock::now() >= *give_up) return EndOfInput();
  }
  return lock;
}

Result<void> WriteAllWaiting(platform::Handle fd, std::string_view data,
                             const platform::Latch& exit, Input* input) {
  while (!data.empty()) {
    const bool hung_up = input != nullptr && input->hung_up();
    platform::WaitItem fds[3] = {{fd, platform::kWritable}, {exit.fd(), platform::kReadable}, {}};
    if (input != nullptr) fds[2] = input->watch();
    int ready = platform::WaitFor(fds, 3, hung_up ? kOutputAfterInputEndMs : PollTimeout(exit));
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return WriteError(errno);
    // A failure or a hang-up on the output: the write tells what is wrong.
    if (fds[0].got != 0) {
      platform::ByteCount n =
          platform::WriteOnce(fd, data.data(), std::min(data.size(), platform::PipeAtomicWrite()));
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
    }
    if (exit.triggered()) return WriteError(ECANCELED);
    if (fds[2].got != 0) {
      input->Watched(fds[2].got);
    } else if (ready == 0 && hung_up) {
      return EndOfInput();
    }
  }
  return {};
}

}  // namespace messaging
