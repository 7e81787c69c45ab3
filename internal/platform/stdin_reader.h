// Windows: standard input read ahead on a thread of its own, so that a wait can sleep on an event
// until bytes or the end are in (no pipe handle is ever signalled), and so that a termination
// request can end a read that the system cannot call off. For the Windows sources only.
#pragma once

#include <cstddef>

#include "internal/platform/types.h"
#include "internal/platform/win32.h"

namespace platform::win32 {

struct InputState {
  bool bytes = false;  // bytes wait to be read
  bool ended = false;  // the end of the input is in (after the bytes that wait)
  int error = 0;       // the errno of a failed read, after the bytes that wait
};

// What waits now; starts the reader on first use, as do the others.
InputState LookAtStandardInput();
// A manual-reset event, set while bytes, the end or an error wait.
HANDLE StandardInputEvent();
// read(2)'s contract for standard input: blocks until bytes, the end or an error are in.
ByteCount ReadStandardInput(void* buf, size_t len);
// From now on the reads find the end of the input once the bytes that wait are taken, as after
// the null device was put in its place; safe from any thread.
void EndStandardInput();

}  // namespace platform::win32
