// Thin helpers over the system's calls: EINTR loops, whole reads and writes, close-on-exec (not
// inherited, on Windows), error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform {

// "<op> <path>: <strerror(err)>", e.g. "open /tmp/x: Permission denied". With an empty path:
// "<op>: <strerror(err)>".
Error SysError(std::string_view op, std::string_view path, int err);

// read(2) and write(2) repeated on EINTR. They return what the system call returns.
ByteCount ReadRetry(Handle fd, void* buf, size_t len);
ByteCount WriteRetry(Handle fd, const void* buf, size_t len);

// Writes all of `data`, continuing after partial writes. Returns the errno of the failed write,
// or 0.
int WriteAll(Handle fd, std::string_view data);

// open(2) with O_CLOEXEC added, repeated on EINTR. Returns the descriptor or -1 with errno set.
Handle OpenCloexec(const char* path, int flags, FileMode mode = 0);

// close(2), never retried: after EINTR the descriptor state is unspecified.
void Close(Handle fd);

// socket(2) close-on-exec from its creation where the system can do that atomically (elsewhere
// a process started between the two calls may still inherit it). Returns the descriptor, or -1
// with errno set.
Handle SocketCloexec(int family, int type, int protocol);

// accept(2) of the next connection on `listen_fd`, close-on-exec in the same way, repeated on
// EINTR. Returns the descriptor, or -1 with errno set.
Handle AcceptCloexec(Handle listen_fd);

// pipe(2) with both ends close-on-exec. Returns 0, or -1 with errno set.
int PipeCloexec(Handle fds[2]);

#if !defined(_WIN32)
// waitpid(2) for one child, repeated on EINTR.
ProcessId WaitPidRetry(ProcessId pid, int* status, int options);
#endif

}  // namespace platform
