// One wait for several descriptors at once, each for input, for room to write or for its hang-up;
// and the single reads and writes that follow such a wait.
#pragma once

#include <cstddef>

#include "internal/platform/types.h"

namespace platform {

// What a wait asks for, and what it found, as bits.
inline constexpr unsigned kReadable = 1;  // input waits (or its end)
inline constexpr unsigned kWritable = 2;  // a write would take some bytes now
inline constexpr unsigned kHangUp = 4;    // the other end has gone; reported also unasked
inline constexpr unsigned kFailed = 8;    // the descriptor is broken or invalid; also unasked

// One descriptor of a wait. `fd` -1 leaves the item out: it never turns ready.
struct WaitItem {
  Handle fd = kNoHandle;
  unsigned want = 0;  // kReadable, kWritable, kHangUp
  unsigned got = 0;   // set by WaitFor: what it found, 0 when the item is not ready
};

// Waits until at least one of `items` is ready or `timeout_ms` has passed (-1: no limit, 0: only
// looks), and sets each item's `got`. Returns how many items are ready, 0 when the time ran out,
// or -1 with errno set (EINTR when a signal came: the caller decides whether to wait again).
// A hang-up of a socket whose peer shut down its writing counts as kHangUp where the system tells
// it (Linux).
int WaitFor(WaitItem* items, size_t count, int timeout_ms);

// One read(2) or write(2), not repeated on EINTR (the caller looks at its latch first): the count,
// or -1 with errno set.
ByteCount ReadOnce(Handle fd, void* buf, size_t len);
ByteCount WriteOnce(Handle fd, const void* buf, size_t len);

// The most bytes that a pipe which a wait found writable takes in one write, whole, whether the
// pipe blocks or not (PIPE_BUF).
size_t PipeAtomicWrite();

}  // namespace platform
