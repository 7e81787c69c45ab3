// What the Windows side of the platform shares, for its own sources only (*_windows.cpp): the
// system headers, the HANDLE behind a Handle, UTF-8 and UTF-16 both ways, and Win32's and
// Winsock's errors as the errno values the interfaces promise.
#pragma once

#if !defined(_WIN32)
#error "internal/platform/win32.h is for the Windows sources"
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform::win32 {

// The HANDLE that `h` names: the current standard handle for kStandardInput, kStandardOutput and
// kStandardError (looked up at each call), otherwise the value itself.
HANDLE Native(Handle h);
inline Handle FromNative(HANDLE h) { return reinterpret_cast<Handle>(h); }
inline bool IsStandard(Handle h) {
  return h == kStandardInput || h == kStandardOutput || h == kStandardError;
}

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno value closest to a Win32 error (GetLastError) or a Winsock one (WSAGetLastError), so
// that the error texts and the EINTR/EAGAIN/EPIPE contracts read as they do elsewhere.
int ErrnoOf(DWORD win32_error);
// Sets errno from GetLastError() and returns -1, for calls with read(2)'s contract.
int FailWithLastError();

// "<op> <path>: <text>" for a Win32 error, with the errno text where one matches (so that
// "No such file or directory" reads the same on every system) and the system's own otherwise.
Error Win32Error(std::string_view op, std::string_view path, DWORD win32_error);
// The system's own text for a Win32 error, without its final period.
std::string SystemText(DWORD win32_error);

// Whether this runs under wine, which is not Windows in a few ways the callers must know.
bool IsWine();

// Starts Winsock once for the process; every socket call comes after it.
void EnsureWinsock();

}  // namespace platform::win32
