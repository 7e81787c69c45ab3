#include "internal/messaging/streams.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/sys.h"

namespace messaging {
namespace {

// How long a wait lasts between looks at a latch that has no descriptor to poll.
constexpr int kLatchWithoutPipeMs = 50;

// Once the input has ended, how long the output may stand still before the writer gives up: a
// peer that closed its end but still reads gets its replies, one that does neither ends the host.
constexpr int kOutputAfterInputEndMs = 300;

constexpr size_t kTakeInChunk = size_t{64} * 1024;

int PollTimeout(const sys::Latch& exit) { return exit.fd() < 0 ? kLatchWithoutPipeMs : -1; }

Error WriteError(int err) { return sys::SysError("write", "/dev/stdout", err); }

}  // namespace

ssize_t Input::ReadThunk(void* self, void* buf, size_t len) {
  return static_cast<Input*>(self)->Read(buf, len);
}

ssize_t Input::Read(void* buf, size_t len) {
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
    return static_cast<ssize_t>(n);
  }
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  if (ended_) return 0;
  return ReadDescriptor(buf, len);
}

ssize_t Input::ReadDescriptor(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A signal handler triggers the latch before the read sees EINTR.
    if (exit_.triggered()) {
      errno = ECANCELED;
      return -1;
    }
    if (errno != EINTR) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {exit_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, PollTimeout(exit_)) < 0 && errno != EINTR && errno != EAGAIN) return -1;
    }
  }
}

int Input::watch_fd() const {
  if (ended_ || error_ != 0 || ahead_.size() - ahead_pos_ >= kReadAheadLimit) return -1;
  return fd_;
}

bool Input::TakeIn() {
  if (ended_) return false;
  const size_t old = ahead_.size();
  ahead_.resize(old + kTakeInChunk);
  ssize_t n = ::read(fd_, ahead_.data() + old, kTakeInChunk);
  ahead_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n == 0) ended_ = true;
  if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) error_ = errno;
  return !ended_;
}

Result<void> WriteAllWaiting(int fd, std::string_view data, const sys::Latch& exit, Input* input) {
  while (!data.empty()) {
    const bool input_ended = input != nullptr && input->ended();
    pollfd fds[3] = {
        {fd, POLLOUT, 0}, {exit.fd(), POLLIN, 0}, {input ? input->watch_fd() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 3, input_ended ? kOutputAfterInputEndMs : PollTimeout(exit));
    if (ready < 0) {
      if (errno != EINTR && errno != EAGAIN) return WriteError(errno);
      fds[0].revents = fds[2].revents = 0;
    }
    // POLLERR or POLLHUP on the output: the write tells what is wrong.
    if (fds[0].revents != 0) {
      ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
    }
    if (exit.triggered()) return WriteError(ECANCELED);
    if (fds[2].revents != 0) {
      (void)input->TakeIn();
    } else if (ready == 0 && input_ended) {
      return EndOfInput();
    }
  }
  return {};
}

}  // namespace messaging
