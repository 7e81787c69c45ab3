#include "internal/platform/file_lock.h"

#include <thread>

namespace platform {

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds bound,
                                   const std::function<bool()>& give_up) {
  Result<Fd> fd = lock_detail::OpenLockFile(path);
  if (!fd) return fd.error();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    Result<bool> locked = lock_detail::LockNow(*fd, path);
    if (!locked) return locked.error();
    if (*locked) return FileLock(std::move(*fd));
    if (give_up()) return Error{"lock " + path + ": given up"};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{"lock " + path + ": held by another process for " +
                   std::to_string(bound.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TryLock(const Fd& file) {
  Result<bool> locked = lock_detail::LockNow(file, "");
  return locked && *locked;
}

}  // namespace platform
