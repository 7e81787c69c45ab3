// An exclusive lock on a file that other processes of this user take too (flock), held for as
// long as the object lives.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace platform {

class FileLock {
 public:
  // Opens `path` (created 0600 when missing; never through a symbolic link, never a FIFO) and
  // locks it, trying again every millisecond while another process holds it, for at most `bound`
  // or until `give_up` returns true. Errors: "lock <path>: held by another process for <N> ms",
  // "lock <path>: given up", or "open <path>: <reason>".
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds bound,
                                  const std::function<bool()>& give_up);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace platform
