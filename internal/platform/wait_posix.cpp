#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "internal/platform/wait.h"

namespace platform {
namespace {

// What shows that the other end has gone without a byte: POLLHUP for a pipe (Linux reports it
// unasked, macOS only when asked), on Linux also POLLRDHUP for a socket whose peer shut down its
// writing.
#if defined(POLLRDHUP)
constexpr short kHangUpEvents = POLLHUP | POLLRDHUP;
#else
constexpr short kHangUpEvents = POLLHUP;
#endif

short ToEvents(unsigned want) {
  short events = 0;
  if (want & kReadable) events |= POLLIN;
  if (want & kWritable) events |= POLLOUT;
  if (want & kHangUp) events |= kHangUpEvents;
  return events;
}

unsigned FromEvents(short revents) {
  unsigned got = 0;
  if (revents & POLLIN) got |= kReadable;
  if (revents & POLLOUT) got |= kWritable;
  if (revents & kHangUpEvents) got |= kHangUp;
  if (revents & (POLLERR | POLLNVAL)) got |= kFailed;
  return got;
}

}  // namespace

int WaitFor(WaitItem* items, size_t count, int timeout_ms) {
  pollfd fds[4];
  std::vector<pollfd> more;
  pollfd* p = fds;
  if (count > 4) {
    more.resize(count);
    p = more.data();
  }
  for (size_t i = 0; i < count; ++i) p[i] = pollfd{items[i].fd, ToEvents(items[i].want), 0};
  const int ready = ::poll(p, static_cast<nfds_t>(count), timeout_ms);
  for (size_t i = 0; i < count; ++i) items[i].got = ready > 0 ? FromEvents(p[i].revents) : 0;
  return ready;
}

ByteCount ReadOnce(Handle fd, void* buf, size_t len) { return ::read(fd, buf, len); }

ByteCount WriteOnce(Handle fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

size_t PipeAtomicWrite() { return PIPE_BUF; }

}  // namespace platform
