// The system's types as the platform's interfaces name them, so that no caller spells a type of
// one operating system: a process, a file's permission bits, the count a read or write returns.
#pragma once

#include <sys/types.h>

namespace sys {

// A process as the system names it (a pid here; a process id from CreateProcessW on Windows).
using ProcessId = pid_t;
// The permission bits of a file or folder this program creates.
using FileMode = mode_t;
// What a read or write returns: the count of bytes moved, 0 at the end of input, -1 on failure.
using ByteCount = ssize_t;

}  // namespace sys
