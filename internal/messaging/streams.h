// The host's ends of the channel, for blocking and non-blocking descriptors alike: every wait is a
// poll that also watches a latch, so that no reader or writer outlives the host's exit.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/timed_mutex.h"
#include "internal/messaging/source.h"
#include "internal/platform/latch.h"
#include "internal/platform/wait.h"

namespace messaging {

// Standard input (or `fd`) as the message loop reads it. Without a watch (SetWatch) a read goes
// straight to read(2); only a non-blocking descriptor without data makes it wait, with poll. With
// one it first polls the input, the latch and the watch together. While the loop waits to write a
// reply it takes in what arrives (Watched), which lets it notice the end of the input; those bytes
// come first on the next reads. The descriptor's file status flags are never changed.
class Input {
 public:
  // At most this many bytes are taken in ahead; beyond that only the input's hang-up is watched.
  static constexpr size_t kReadAheadLimit = size_t{1} << 20;

  // Something besides the input that reads wait for. `fd` gives the descriptor to wait for
  // (platform::kReadable), -1 for nothing, or kLookNowAndThen for a look every kLookPeriod; `ready`
  // is called, on the reading thread, when it has turned readable or at each look, and must act on
  // it so that it does not stay readable.
  struct Watch {
    std::function<platform::Handle()> fd;
    std::function<void()> ready;
  };
  static constexpr platform::Handle kLookNowAndThen = -2;
  static constexpr int kLookPeriodMs = 100;

  Input(platform::Handle fd, const platform::Latch& exit) : fd_(fd), exit_(exit) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // read(2)'s contract: bytes taken in first, then the descriptor; 0 at the end of the input.
  // Repeated on EINTR; -1 with ECANCELED once `exit` has triggered, before anything is read.
  platform::ByteCount Read(void* buf, size_t len);
  // While a watch is set (and its fd() is not -1), a read waits with poll for the input, the
  // latch and the watch, and serves the watch while it waits.
  void SetWatch(Watch watch) { watch_ = std::move(watch); }
  // This input as a Reader for ReadMessage; it must outlive the Reader.
  Reader reader() { return Reader{&ReadThunk, this}; }

  // What a waiting writer adds to its poll: the descriptor for input while fewer than
  // kReadAheadLimit bytes wait, beyond that for its hang-up alone; fd -1 once it has hung up.
  platform::WaitItem watch() const;
  // Acts on what a poll of watch() reported: takes in what the descriptor has, or notes that it
  // has hung up. A read error is kept for Read to return after the bytes before it.
  void Watched(unsigned got);
  // Looks, without waiting and without reading, whether the input has hung up; for a wait that
  // is not a write (START's wait for its core).
  bool HasHungUp();
  // Whether the input has been seen to end: its end or a read error was taken in, or the other
  // end was gone while the bytes before it still waited. The browser is done with the host then.
  bool hung_up() const { return ended_ || error_ != 0 || hung_up_; }

 private:
  static platform::ByteCount ReadThunk(void* self, void* buf, size_t len);
  platform::ByteCount ReadDescriptor(void* buf, size_t len);
  // Waits until the input has something (or an end) to read, serving the watch meanwhile. -1 with
  // errno set on a failed poll, with ECANCELED once `exit` has triggered.
  int WaitServingWatch();
  bool Full() const { return ahead_.size() - ahead_pos_ >= kReadAheadLimit; }
  void TakeIn();

  platform::Handle fd_;
  const platform::Latch& exit_;
  Watch watch_;
  std::string ahead_;
  size_t ahead_pos_ = 0;
  bool ended_ = false;
  bool hung_up_ = false;
  int error_ = 0;
};

// Takes `mutex` for a writer. It waits in slices, between which it looks at `exit` and at
// `input`, when given, as WriteAllWaiting does: a writer that holds the lock may wait for a
// browser that does not read. Errors: "write /dev/stdout: Operation canceled" once `exit` has
// triggered; EndOfInput() when `input` has hung up and the lock has not come 300 ms later.
Result<std::unique_lock<sys::TimedMutex>> LockWaiting(sys::TimedMutex& mutex,
                                                      const platform::Latch& exit, Input* input);

// Writes all of `data` to `fd` without blocking in write(2): it waits with poll until the
// descriptor takes more, then writes at most PIPE_BUF bytes, which a pipe that polls writable
// takes at once whether it is blocking or not. The caller serialises writers (writeMutex). Errors:
// "write /dev/stdout: <reason>" for a failed write or poll; "write /dev/stdout: Operation
// canceled" once `exit` has triggered while the descriptor takes nothing (output that flows is
// written on); EndOfInput() when `input`, watched meanwhile, has hung up and the descriptor then
// takes nothing for 300 ms.
Result<void> WriteAllWaiting(platform::Handle fd, std::string_view data,
                             const platform::Latch& exit, Input* input = nullptr);

}  // namespace messaging
