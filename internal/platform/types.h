// The system's types as the platform's interfaces name them, so that no caller spells a type of
// one operating system: a process, a file's permission bits, the count a read or write returns.
#pragma once

#include <sys/types.h>

namespace platform {

// A process as the system names it (a pid here; a process id from CreateProcessW on Windows).
using ProcessId = pid_t;
// An open file, pipe or socket as the system names it: a descriptor here (a HANDLE or SOCKET on
// Windows). kNoHandle holds none. Its number carries no meaning beyond naming it.
using Handle = int;
inline constexpr Handle kNoHandle = -1;
// The host's three standard streams.
inline constexpr Handle kStandardInput = 0;
inline constexpr Handle kStandardOutput = 1;
inline constexpr Handle kStandardError = 2;
// The permission bits of a file or folder this program creates.
using FileMode = mode_t;
// What a read or write returns: the count of bytes moved, 0 at the end of input, -1 on failure.
using ByteCount = ssize_t;

}  // namespace platform
