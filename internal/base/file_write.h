// The files this program writes, and reads back: opened without following a symbolic link or
// waiting on a FIFO, and replaced whole through a rename.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/result.h"

namespace sys {

// Opens `path` write-only for appending, close-on-exec, and creates it with `mode` (less the
// umask) when it is missing; an existing file keeps its mode. Never blocks and never follows a
// final symbolic link. Refuses what is not a regular file owned by this user:
// "open <path>: is a symbolic link", "open <path>: not a regular file" (a FIFO, a socket, a
// device, a folder), "open <path>: owned by another user", or "open <path>: <reason>". The
// descriptor it returns is in blocking mode.
Result<Fd> OpenForAppend(const std::string& path, mode_t mode);

// Opens the existing file `path` read-only, close-on-exec, under the rules of OpenForAppend: never
// blocks, never follows a final symbolic link, and refuses with the same texts what is not a
// regular file of this user with one name, so that a reader sees only a file this program would
// write to. "open <path>: No such file or directory" when it is missing. The descriptor it returns
// is in blocking mode.
Result<Fd> OpenForReading(const std::string& path);

// Replaces `path` with a new file that holds `data` and has exactly `mode`: a fresh file beside
// it, created exclusively with mode 0600, is written, set to `mode` and renamed over `path`.
// Whatever stood at `path` (a file, a symbolic link, a FIFO) is replaced without being opened or
// followed, and a descriptor still open on an old file goes on seeing the old content. On
// failure `path` is unchanged and the fresh file is gone. Errors name `path`:
// "open <path>: <reason>" (the folder is missing or not writable), "write <path>: <reason>",
// "rename <path>: <reason>" (say, a folder stands at `path`). Not synced to disk: for files that
// are written anew before each use.
Result<void> WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` anew with `data` and exactly `mode`, where nothing stands yet: false, and nothing
// written, when something does (a file, a symbolic link, a FIFO; none is opened or followed), so
// that no two writers ever share the name. On a failed write the file is removed again. Errors:
// "open <path>: <reason>", "write <path>: <reason>", "chmod <path>: <reason>". Not synced.
Result<bool> CreateNewFile(const std::string& path, std::string_view data, mode_t mode);

// Content made in parts: `produce` hands each part to `emit`, in order, and returns the first
// failure, its own or emit's.
using Emit = std::function<Result<void>(std::string_view part)>;
using Producer = std::function<Result<void>(const Emit& emit)>;

// CreateNewFile with the content that `produce` makes, written as it comes. A failure of
// `produce` also removes the file, and is returned as it is.
Result<bool> CreateNewFile(const std::string& path, const Producer& produce, mode_t mode);

}  // namespace sys
