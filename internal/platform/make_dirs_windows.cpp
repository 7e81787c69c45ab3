// New folders take the access rules their parent hands down: Windows keeps no mode, so there is
// no umask to apply or ignore. Paths may have '/' or '\' between their names; the root of a path
// (a drive, "\\server\share", "\\?\C:") is never made.
#include <cerrno>

#include "internal/platform/make_dirs.h"
#include "internal/platform/win32.h"
#include "internal/platform/win32_file.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The end of the name that starts at `from` in `path`: the next separator, or the end.
size_t NameEnd(const std::string& path, size_t from) {
  const size_t end = path.find_first_of("/\\", from);
  return end == std::string::npos ? path.size() : end;
}

// The length of the root of `dir`, with the separator after it: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\", "\" (the current drive's root); 0 for a relative path.
size_t RootLength(const std::string& dir) {
  size_t at = 0;
  if (dir.size() >= 4 && IsSeparator(dir[0]) && IsSeparator(dir[1]) &&
      (dir[2] == '?' || dir[2] == '.') && IsSeparator(dir[3])) {
    at = 4;  // "\\?\" or "\\.\", then a drive or UNC\server\share
    if (dir.compare(at, 4, "UNC\\") == 0 || dir.compare(at, 4, "UNC/") == 0) {
      at = NameEnd(dir, NameEnd(dir, at + 4) + 1);
      return at < dir.size() ? at + 1 : at;
    }
  } else if (dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1])) {
    at = NameEnd(dir, NameEnd(dir, 2) + 1);  // "\\server\share"
    return at < dir.size() ? at + 1 : at;
  }
  if (dir.size() >= at + 2 && dir[at + 1] == ':') at += 2;
  if (at < dir.size() && IsSeparator(dir[at])) ++at;
  return at;
}

bool IsFolder(const std::string& path) {
  const HANDLE h = win32::OpenPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  win32::FileFacts facts;
  const bool folder = win32::LookAt(h, &facts) && facts.kind == win32::Kind::kFolder;
  ::CloseHandle(h);
  return folder;
}

// Makes the one folder `path`. Returns ERROR_SUCCESS, or the reason it is not a folder now
// (ERROR_DIRECTORY when something else stands there).
DWORD MakeDir(const std::string& path) {
  if (::CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) return ERROR_SUCCESS;
  const DWORD err = ::GetLastError();
  if (IsFolder(path)) return ERROR_SUCCESS;
  return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? ERROR_DIRECTORY : err;
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, Umask) {
  const size_t root = RootLength(dir);
  // Up: from `dir` towards the root until a folder exists or can be made; `end` is the length
  // of that prefix of `dir`.
  size_t end = dir.size();
  for (;;) {
    const std::string prefix = dir.substr(0, end);
    const DWORD err = MakeDir(prefix);
    if (err == ERROR_SUCCESS) break;
    // Windows finds no path through a file where POSIX finds "Not a directory" at once, and
    // names `dir` for it.
    if (err == ERROR_DIRECTORY && end != dir.size()) {
      return win32::Win32Error("mkdir", dir, ERROR_DIRECTORY);
    }
    const size_t separator = prefix.find_last_of("/\\");
    if (win32::ErrnoOf(err) != ENOENT || separator == std::string::npos || separator < root) {
      return win32::Win32Error("mkdir", prefix, err);
    }
    end = separator;
  }
  // Down: each missing folder below it.
  while (end < dir.size()) {
    end = NameEnd(dir, end + 1);
    const std::string prefix = dir.substr(0, end);
    if (DWORD err = MakeDir(prefix); err != ERROR_SUCCESS) {
      return win32::Win32Error("mkdir", prefix, err);
    }
  }
  return {};
}

}  // namespace platform
