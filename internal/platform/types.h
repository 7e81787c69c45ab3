// The system's types as the platform's interfaces name them, so that no caller spells a type of
// one operating system: a process, a file's permission bits, the count a read or write returns.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace platform {

#if defined(_WIN32)
// A process as Windows names it: the id CreateProcessW reports (a DWORD, always below 2^31 in
// practice); -1 names none.
using ProcessId = int;
// An open file, pipe or socket: the value of its HANDLE or SOCKET. kNoHandle holds none. The
// standard streams are named by the numbers GetStdHandle takes (STD_INPUT_HANDLE...), which the
// platform's calls look up at each use, so that a stream pointed elsewhere is seen.
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;
inline constexpr Handle kStandardInput = -10;
inline constexpr Handle kStandardOutput = -11;
inline constexpr Handle kStandardError = -12;
// Windows keeps no permission bits: a file this program creates takes the access rules of its
// folder, which for the per-user folders keep it to its user. The bits are kept for the callers'
// sake and otherwise ignored.
using FileMode = unsigned int;
using ByteCount = ptrdiff_t;
#else
// A process as the system names it (a pid here).
using ProcessId = pid_t;
// An open file, pipe or socket as the system names it: a descriptor here. kNoHandle holds none.
// Its number carries no meaning beyond naming it.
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
#endif

}  // namespace platform
