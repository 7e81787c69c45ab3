#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/sys.h"

namespace platform {

ssize_t ReadRetry(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t WriteRetry(int fd, const void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

int WriteAll(Handle fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteRetry(fd, data.data(), data.size());
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Handle OpenCloexec(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void Close(Handle fd) {
  // Don't retry close on EINTR: the descriptor may already be gone, and a retry could close a
  // descriptor that another thread has just opened.
  ::close(fd);
}

namespace {

// Makes `fd` close-on-exec, or closes it. Returns `fd`, or -1 with errno set.
[[maybe_unused]] int CloexecOrClose(int fd) {
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    int err = errno;
    Close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Handle SocketCloexec(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  return CloexecOrClose(::socket(family, type, protocol));
#endif
}

Handle AcceptCloexec(Handle listen_fd) {
  int fd;
  do {
#if defined(SOCK_CLOEXEC)
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    fd = CloexecOrClose(::accept(listen_fd, nullptr, nullptr));
#endif
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int PipeCloexec(Handle fds[2]) {
#if defined(__APPLE__)
  // No pipe2 on macOS: there is a window in which a concurrent spawn could inherit the pipe,
  // which the spawns of this program close by default anyway.
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

pid_t WaitPidRetry(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace platform
