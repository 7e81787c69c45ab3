// The files this program writes, and reads back: opened without following a symbolic link or
// waiting on a FIFO, and replaced whole through a rename.
//
// On Windows a reparse point that links (a symbolic link, a junction) counts as a symbolic link,
// and a pipe or a device as a FIFO; a file is another user's when its owner is neither the
// process's user nor, for an administrator, the Administrators group. Modes mean nothing there:
// a new file takes the access rules its folder hands down, which in the per-user folders keep it
// to its user. Every file is opened sharing reading, writing and deletion, so that a reader of
// ours never holds up a replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/fd.h"
#include "internal/platform/types.h"

namespace platform {

// Opens `path` write-only for appending, close-on-exec, and creates it with `mode` (less the
// umask) when it is missing; an existing file keeps its mode. Never blocks and never follows a
// final symbolic link. Refuses what is not a regular file owned by this user:
// "open <path>: is a symbolic link", "open <path>: not a regular file" (a FIFO, a socket, a
// device, a folder), "open <path>: owned by another user", or "open <path>: <reason>". The
// descriptor it returns is in blocking mode.
Result<Fd> OpenForAppend(const std::string& path, FileMode mode);

// Opens the existing file `path` read-only, close-on-exec, under the rules of OpenForAppend: never
// blocks, never follows a final symbolic link, and refuses with the same texts what is not a
// regular file of this user with one name, so that a reader sees only a file this program would
// write to. "open <path>: No such file or directory" when it is missing. The descriptor it returns
// is in blocking mode.
Result<Fd> OpenForReading(const std::string& path);

// Content made in parts: `produce` hands each part to `emit`, in order, and returns the first
// failure, its own or emit's.
using Emit = std::function<Result<void>(std::string_view part)>;
using Producer = std::function<Result<void>(const Emit& emit)>;

// How ReplaceFile makes the new file.
struct ReplaceOptions {
  FileMode mode = 0600;  // exactly, whatever the umask (ignored on Windows)
  bool sync = false;     // synced to disk before the rename: for files that must outlive a crash
  // The fresh file's name; empty: TempPathBeside(path). A fixed name is for a writer that alone
  // writes `path`: a leftover of an earlier writer that died there is removed first.
  std::string temp_path;
};

// A name beside `path` (".<name>.tmp-<pid>-<n>" in its folder) that no other thread or process
// picks at the same time.
std::string TempPathBeside(const std::string& path);

// Replaces `path` with a new file that holds what `produce` makes and has exactly
// `options.mode`: a fresh file beside it, created exclusively with mode 0600, is written, set to
// the mode, synced when asked, and renamed over `path`. Whatever stood at `path` (a file, a
// symbolic link, a FIFO) is replaced without being opened or followed, and a descriptor still
// open on an old file goes on seeing the old content. On failure `path` is unchanged and the
// fresh file is gone. Errors name `path`: "open <path>: <reason>" (the folder is missing or not
// writable), "write <path>: <reason>", "chmod <path>: <reason>", "sync <path>: <reason>",
// "rename <path>: <reason>" (say, a folder stands at `path`); a failure of `produce` is returned
// as it is. On Windows a process that holds `path` open without FILE_SHARE_DELETE (as Go's
// os.Open does) keeps it from being replaced: the rename is tried again for about a second.
Result<void> ReplaceFile(const std::string& path, const Producer& produce,
                         const ReplaceOptions& options);

// ReplaceFile with `data` as the content. The short form: `mode`, not synced to disk, for files
// that are written anew before each use.
Result<void> WriteFileAtomically(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options);
Result<void> WriteFileAtomically(const std::string& path, std::string_view data, FileMode mode);

// What ReadSmallFile takes beside a regular file at the path itself.
enum class Follow {
  kNothing,  // a file that others may have planted: no link is followed, nothing but a file read
  kLinks,    // a file a program was pointed at (a browser's manifest): links are followed
  kAnything  // a file a person named (a shell's <(...)): links followed, a pipe read to its end
};

// The whole of the regular file at `path`, at most `limit` bytes of it. Opened close-on-exec;
// as `follow` says, a final symbolic link is followed or not, and a FIFO is refused without
// waiting for a writer, or read; any owner's file is read. Errors: "open <path>: is a symbolic
// link", "read <path>: Is a directory", "open <path>: not a regular file" (a FIFO, a socket, a
// device), "open <path>: <reason>", "read <path>: <reason>", or "read <path>: larger than
// <limit> bytes" (for which IsTooLarge is true).
Result<std::string> ReadSmallFile(const std::string& path, size_t limit,
                                  Follow follow = Follow::kNothing);

// ReadSmallFile of a file opened as OpenForReading does: only a file of this user with one name,
// refused with that function's texts otherwise.
Result<std::string> ReadOwnFile(const std::string& path, size_t limit);

// Whether `error` is the one ReadSmallFile and ReadOwnFile return for a file above their limit.
bool IsTooLarge(const Error& error);

// The rest of the open file `file` (named `path` in errors), read into memory: at most `limit`
// bytes, else the error IsTooLarge knows; "read <path>: <reason>" when a read fails. How
// ReadSmallFile and ReadOwnFile read on every system.
Result<std::string> ReadUpTo(Handle file, const std::string& path, size_t limit);

// Hands the rest of the open file `file` (named `path` in errors) to `emit`, in parts, as it reads
// them; emit's first failure is returned as it is, a failed read as "read <path>: <reason>". How
// ReadInParts reads on every system.
Result<void> EmitAll(Handle file, const std::string& path, const Emit& emit);

// Creates `path` anew with `data` and exactly `mode`, where nothing stands yet: false, and nothing
// written, when something does (a file, a symbolic link, a FIFO; none is opened or followed), so
// that no two writers ever share the name. On a failed write the file is removed again. Errors:
// "open <path>: <reason>", "write <path>: <reason>", "chmod <path>: <reason>". Not synced.
Result<bool> CreateNewFile(const std::string& path, std::string_view data, FileMode mode);

// CreateNewFile with the content that `produce` makes, written as it comes. A failure of
// `produce` also removes the file, and is returned as it is.
Result<bool> CreateNewFile(const std::string& path, const Producer& produce, FileMode mode);

// Takes away the permissions that the group and others have on the open file `file` (a failure
// to do so is ignored) and returns its size; nothing when it cannot be looked at. On Windows
// there is nothing to take away (see above): only the size.
std::optional<uint64_t> KeepToOwner(const Fd& file);

}  // namespace platform
