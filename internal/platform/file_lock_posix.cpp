#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "internal/platform/file_lock.h"
#include "internal/platform/sys.h"

namespace platform {

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds bound,
                                   const std::function<bool()>& give_up) {
  Fd fd(OpenCloexec(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return SysError("open", path, errno);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return SysError("lock", path, errno);
    if (give_up()) return Error{"lock " + path + ": given up"};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{"lock " + path + ": held by another process for " +
                   std::to_string(bound.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Fd CreateLockFile(const std::string& path) {
  return Fd(OpenCloexec(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
}

bool TryLock(const Fd& file) { return ::flock(file.get(), LOCK_EX | LOCK_NB) == 0; }

}  // namespace platform
