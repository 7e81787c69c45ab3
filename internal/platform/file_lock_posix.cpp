#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/platform/file_lock.h"
#include "internal/platform/sys.h"

namespace platform {

Result<Fd> lock_detail::OpenLockFile(const std::string& path) {
  Fd fd(OpenCloexec(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return SysError("open", path, errno);
  return fd;
}

Result<bool> lock_detail::LockNow(const Fd& file, const std::string& path) {
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return SysError("lock", path, errno);
}

Fd CreateLockFile(const std::string& path) {
  return Fd(OpenCloexec(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
}

}  // namespace platform
