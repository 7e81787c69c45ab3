// The host's ends of the channel, for blocking and non-blocking descriptors alike: every wait is a
// poll that also watches a latch, so that no reader or writer outlives the host's exit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/latch.h"
#include "internal/base/result.h"
#include "internal/messaging/native.h"

namespace messaging {

// Standard input (or `fd`) as the message loop reads it. A read goes straight to read(2); only a
// non-blocking descriptor without data makes it wait, with poll. While the loop waits to write a
// reply it takes in what arrives (TakeIn), which lets it notice the end of the input; those bytes
// come first on the next reads. The descriptor's file status flags are never changed.
class Input {
 public:
  // At most this many bytes are taken in ahead; beyond that the input is not watched.
  static constexpr size_t kReadAheadLimit = size_t{1} << 20;

  Input(int fd, const sys::Latch& exit) : fd_(fd), exit_(exit) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // read(2)'s contract: bytes taken in first, then the descriptor; 0 at the end of the input.
  // Repeated on EINTR; -1 with ECANCELED once `exit` has triggered, before anything is read.
  ssize_t Read(void* buf, size_t len);
  // This input as a Reader for ReadMessage; it must outlive the Reader.
  Reader reader() { return Reader{&ReadThunk, this}; }

  // The descriptor for a waiting writer to poll for POLLIN; -1 when the input has ended or failed,
  // or kReadAheadLimit bytes wait already.
  int watch_fd() const;
  // Takes in what the descriptor has, after a poll found it readable. False once the input has
  // ended; a read error is kept for Read to return after the bytes before it.
  bool TakeIn();
  // Whether TakeIn has met the end of the input.
  bool ended() const { return ended_; }

 private:
  static ssize_t ReadThunk(void* self, void* buf, size_t len);
  ssize_t ReadDescriptor(void* buf, size_t len);

  int fd_;
  const sys::Latch& exit_;
  std::string ahead_;
  size_t ahead_pos_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

// Writes all of `data` to `fd` without blocking in write(2): it waits with poll until the
// descriptor takes more, then writes at most PIPE_BUF bytes, which a pipe that polls writable
// takes at once whether it is blocking or not. The caller serialises writers (writeMutex). Errors:
// "write /dev/stdout: <reason>" for a failed write or poll; "write /dev/stdout: Operation
// canceled" once `exit` has triggered while the descriptor takes nothing (output that flows is
// written on); EndOfInput() when `input`, watched meanwhile, has ended and the descriptor then
// takes nothing for 300 ms.
Result<void> WriteAllWaiting(int fd, std::string_view data, const sys::Latch& exit,
                             Input* input = nullptr);

}  // namespace messaging
