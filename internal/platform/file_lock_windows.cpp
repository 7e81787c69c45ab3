// The lock is LockFileEx's, on every byte a file may have. Such a lock binds reads and writes
// of the locked range through other handles too; the lock files hold nothing, so nothing reads
// them. A link or a pipe at the path is opened itself and refused.
#include "internal/platform/file_lock.h"
#include "internal/platform/win32.h"
#include "internal/platform/win32_file.h"

namespace platform {

Result<Fd> lock_detail::OpenLockFile(const std::string& path) {
  const HANDLE h = win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                   FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return win32::Win32Error("open", path, ::GetLastError());
  Fd fd(win32::FromNative(h));
  win32::FileFacts facts;
  if (!win32::LookAt(h, &facts)) return win32::Win32Error("open", path, ::GetLastError());
  if (facts.kind == win32::Kind::kLink) return Error{"open " + path + ": is a symbolic link"};
  if (facts.kind != win32::Kind::kFile) return Error{"open " + path + ": not a regular file"};
  return fd;
}

Result<bool> lock_detail::LockNow(const Fd& file, const std::string& path) {
  OVERLAPPED whole{};
  if (::LockFileEx(win32::Native(file.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, MAXDWORD, MAXDWORD, &whole)) {
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return false;
  return win32::Win32Error("lock", path, err);
}

Fd CreateLockFile(const std::string& path) {
  return Fd(win32::FromNative(
      win32::OpenPath(path, GENERIC_READ, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT)));
}

}  // namespace platform
