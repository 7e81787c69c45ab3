// The lock is LockFileEx's, on every byte a file may have. Such a lock binds reads and writes
// of the locked range through other handles too; the lock files hold nothing, so nothing reads
// them. A link or a pipe at the path is opened itself and refused.
#include <thread>

#include "internal/platform/file_lock.h"
#include "internal/platform/win32.h"
#include "internal/platform/win32_file.h"

namespace platform {
namespace {

// Takes the lock of `h` if it is free: ERROR_SUCCESS, ERROR_LOCK_VIOLATION while another handle
// holds it, or another reason.
DWORD LockNow(HANDLE h) {
  OVERLAPPED whole{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds bound,
                                   const std::function<bool()>& give_up) {
  const HANDLE h = win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                   FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return win32::Win32Error("open", path, ::GetLastError());
  Fd fd(win32::FromNative(h));
  win32::FileFacts facts;
  if (!win32::LookAt(h, &facts)) return win32::Win32Error("open", path, ::GetLastError());
  if (facts.kind == win32::Kind::kLink) return Error{"open " + path + ": is a symbolic link"};
  if (facts.kind != win32::Kind::kFile) return Error{"open " + path + ": not a regular file"};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const DWORD err = LockNow(h);
    if (err == ERROR_SUCCESS) return FileLock(std::move(fd));
    if (err != ERROR_LOCK_VIOLATION) return win32::Win32Error("lock", path, err);
    if (give_up()) return Error{"lock " + path + ": given up"};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{"lock " + path + ": held by another process for " +
                   std::to_string(bound.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Fd CreateLockFile(const std::string& path) {
  return Fd(win32::FromNative(
      win32::OpenPath(path, GENERIC_READ, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT)));
}

bool TryLock(const Fd& file) { return LockNow(win32::Native(file.get())) == ERROR_SUCCESS; }

}  // namespace platform
