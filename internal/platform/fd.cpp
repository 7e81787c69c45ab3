#include "internal/platform/fd.h"

#include <cerrno>

#include "internal/platform/sys.h"

namespace platform {

void Fd::reset(Handle fd) {
  if (fd < 0) fd = -1;
  if (fd_ >= 0 && fd_ != fd) Close(fd_);
  fd_ = fd;
}

Result<Pipe> OpenPipe() {
  Handle fds[2];
  if (PipeCloexec(fds) != 0) return SysError("pipe", "", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace platform
