// An exclusive lock on a file that other processes of this user take too (flock; on Windows
// LockFileEx on the whole file), held for as long as the object lives.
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
  // "lock <path>: given up", or "open <path>: <reason>" (on Windows, where a link or a pipe opens
  // too, "is a symbolic link" or "not a regular file" for them).
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds bound,
                                  const std::function<bool()>& give_up);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// The system's side of FileLock::Acquire and TryLock.
namespace lock_detail {
// Opens `path` as Acquire says (created when missing; never a link or a FIFO). Error
// "open <path>: <reason>".
Result<Fd> OpenLockFile(const std::string& path);
// Takes the exclusive lock of `file` if no other process holds it: true then, false while one
// does. Error "lock <path>: <reason>". Never blocks.
Result<bool> LockNow(const Fd& file, const std::string& path);
}  // namespace lock_detail

// Creates the file `path` to be locked: a new file (none when anything stands at `path` already,
// also a symbolic link), 0600. Holds none on failure.
Fd CreateLockFile(const std::string& path);

// Takes the exclusive lock of `file` (as FileLock does) if no other process holds it: true then.
// The lock lasts as long as the open file. Never blocks.
bool TryLock(const Fd& file);

}  // namespace platform
