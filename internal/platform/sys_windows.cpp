#include <fcntl.h>

#include <cerrno>

#include "internal/platform/stdin_reader.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"

namespace platform {

namespace win32 {

// Here rather than beside the rest of win32.h: it builds on SysError.
Error Win32Error(std::string_view op, std::string_view path, DWORD e) {
  const int err = ErrnoOf(e);
  if (err != EIO) return SysError(op, path, err);
  const std::string reason = SystemText(e);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += reason;
  return Error{std::move(message)};
}

}  // namespace win32

ByteCount ReadRetry(Handle fd, void* buf, size_t len) {
  // Windows interrupts no read. Standard input has a reader of its own.
  if (fd == kStandardInput) return win32::ReadStandardInput(buf, len);
  DWORD n = 0;
  const DWORD want = len > MAXDWORD ? MAXDWORD : static_cast<DWORD>(len);
  if (::ReadFile(win32::Native(fd), buf, want, &n, nullptr)) return static_cast<ByteCount>(n);
  const DWORD err = ::GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) {
    return 0;
  }
  errno = win32::ErrnoOf(err);
  return -1;
}

ByteCount WriteRetry(Handle fd, const void* buf, size_t len) {
  DWORD n = 0;
  const DWORD want = len > MAXDWORD ? MAXDWORD : static_cast<DWORD>(len);
  if (!::WriteFile(win32::Native(fd), buf, want, &n, nullptr)) return win32::FailWithLastError();
  return static_cast<ByteCount>(n);
}

int WriteAll(Handle fd, std::string_view data) {
  while (!data.empty()) {
    ByteCount n = WriteRetry(fd, data.data(), data.size());
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Handle OpenCloexec(const char* path, int flags, FileMode) {
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  if ((flags & O_APPEND) != 0) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) != 0 && (flags & O_TRUNC) != 0) {
    disposition = CREATE_ALWAYS;
  } else if ((flags & O_CREAT) != 0) {
    disposition = OPEN_ALWAYS;
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &no_inherit,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::FailWithLastError();
  return win32::FromNative(h);
}

void Close(Handle fd) {
  if (fd < 0) return;
  // A Handle may be a socket or any other kernel object; closesocket tells which.
  const SOCKET s = static_cast<SOCKET>(fd);
  if (::closesocket(s) == 0) return;
  ::CloseHandle(win32::Native(fd));
}

Handle SocketCloexec(int family, int type, int protocol) {
  win32::EnsureWinsock();
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = win32::ErrnoOf(static_cast<DWORD>(::WSAGetLastError()));
    return kNoHandle;
  }
  return static_cast<Handle>(s);
}

Handle AcceptCloexec(Handle listen_fd) {
  SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    errno = win32::ErrnoOf(static_cast<DWORD>(::WSAGetLastError()));
    return kNoHandle;
  }
  ::SetHandleInformation(win32::Native(static_cast<Handle>(s)), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Handle>(s);
}

int PipeCloexec(Handle fds[2]) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!::CreatePipe(&r, &w, &no_inherit, 0)) return win32::FailWithLastError();
  fds[0] = win32::FromNative(r);
  fds[1] = win32::FromNative(w);
  return 0;
}

}  // namespace platform
