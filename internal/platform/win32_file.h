// Files by their paths on Windows, for the platform's own Windows sources (*_windows.cpp): an
// open that stands in no other process's way, a look at what was opened, whose it is, its
// removal, and a rename over what stands at the new name.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/win32.h"

namespace platform::win32 {

// CreateFileW of the UTF-8 `path` ('/' or '\' between its names), not inheritable, sharing
// reading, writing and deletion with every other opening, so that a file held open by this
// program never keeps another from reading, replacing or removing it. FILE_FLAG_BACKUP_SEMANTICS
// always, so that a folder opens too and is told apart by a look at the handle, as on POSIX; it
// grants no access beyond the file's rules while the backup and restore privileges are off, and
// this program never turns them on. `flags` adds to it: FILE_FLAG_OPEN_REPARSE_POINT opens a
// final link itself instead of following it. INVALID_HANDLE_VALUE on failure, with
// GetLastError() saying why.
HANDLE OpenPath(std::string_view path, DWORD access, DWORD disposition, DWORD flags = 0);

// What an open file is.
enum class Kind {
  kFile,    // a regular file on a disk
  kFolder,  // a folder
  kLink,    // a symbolic link or a junction, opened itself (FILE_FLAG_OPEN_REPARSE_POINT)
  kPipe,    // a named or anonymous pipe
  kOther,   // a device (NUL, CON, a serial port...)
};

struct FileFacts {
  Kind kind = Kind::kOther;
  DWORD links = 1;    // the names of a file or folder
  uint64_t size = 0;  // of a file
};

// A look at the open `h`. A reparse point that is not a name surrogate (a cloud placeholder, a
// deduplicated file) is the file itself as its filter driver serves it, and taken for what its
// attributes say. False when the system cannot say; GetLastError() says why.
bool LookAt(HANDLE h, FileFacts* facts);

// Whether the file open as `h` (with READ_CONTROL) belongs to this process's user: its owner is
// the user of the process's token, or the Administrators group while that user is one of them,
// elevated or not (an administrator's elevated programs give what they create to the group; and
// any member may take any file anyway, so trusting the group's files lets no one in who is not in
// already). A volume that keeps no owners (FAT) has no other user's files either. False, with
// SetLastError, when the owner cannot be read.
bool IsOwnFile(HANDLE h, bool* own);

// Removes the entry open as `h` (opened with DELETE, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES; a link itself when opened so), a read-only file too: at once, also while
// others hold it open, where the volume has POSIX semantics; elsewhere its name goes when the last
// handle on it is closed. False, with GetLastError() saying why, when it cannot be removed.
bool RemoveOpen(HANDLE h);

// Renames the open `from` (opened with DELETE) or the entry at the path `from` (a link itself,
// not followed) to `to`, replacing a file or link that stands there, also one that others hold
// open with FILE_SHARE_DELETE, who go on seeing the old file (POSIX semantics, where the volume
// has them; elsewhere, as under MoveFileExW, an open file at `to` keeps it from being replaced). A
// process that opened either name without FILE_SHARE_DELETE makes the rename fail for as long as
// it holds the file; that is tried again for about a second. Error "<op> <named>: <reason>"; a
// folder at `to` is "Is a directory".
Result<void> RenameReplacing(HANDLE from, std::string_view to, std::string_view op,
                             std::string_view named);
Result<void> RenameReplacing(std::string_view from, std::string_view to, std::string_view op,
                             std::string_view named);

}  // namespace platform::win32
