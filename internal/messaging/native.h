// Frames on standard input and output: a 4-byte little-endian length, then that many bytes of
// JSON holding one Message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "internal/base/result.h"
#include "internal/base/timed_mutex.h"
#include "internal/messaging/message.h"
#include "internal/messaging/source.h"
#include "internal/platform/types.h"

namespace messaging {

// Held around every frame that is written, so that frames of concurrent writers never interleave.
// Timed, so that writers wait for it in slices (LockWaiting) and the exit waits for a frame under
// way without waiting for ever.
extern sys::TimedMutex writeMutex;

// Reads from standard input: read(2) on descriptor 0, repeated on EINTR.
Reader StdinReader();

// Reads one frame from `in` (standard input by default) and decodes it into a new Message.
// Blocks until the frame is complete. Returns EndOfInput() when the input ends on a frame boundary
// or right after a header announcing at least one byte; "unexpected EOF" when it ends elsewhere;
// the JSON reader's error for a body that does not decode; "read /dev/stdin: ..." when a read
// fails. The body buffer grows with the bytes that arrive, not with the announced length.
Result<Message> ReadMessage();
Result<Message> ReadMessage(Reader in);

class Input;

// Encodes `msg` and writes it as one frame to standard output (or `fd`) under writeMutex, taken
// with LockWaiting and written with WriteAllWaiting: it never blocks past the trigger of
// platform::ExitLatch(), and the message loop passes its `input` so that the end of its input ends
// either wait. Errors: the encoding error or "write /dev/stdout: Operation canceled" after the
// trigger (nothing written), or LockWaiting's and WriteAllWaiting's.
Result<void> WriteMessage(const Message& msg);
Result<void> WriteMessage(const Message& msg, Input& input);
Result<void> WriteMessage(platform::Handle fd, const Message& msg);

// The 4-byte little-endian frame header for a body of `n` bytes, cut to 32 bits.
void EncodeFixed32(char* dst, uint32_t n);
uint32_t DecodeFixed32(const char* src);

}  // namespace messaging
