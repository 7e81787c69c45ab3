// Looks at, lists, links and removes entries of the file system by their paths. On Windows a
// path may have '/' or '\' between its names, and a link is a linking reparse point (a symbolic
// link, a junction).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/file_write.h"

namespace platform {

// Whether something stands at `path`, a final symbolic link not followed.
bool PathExists(const std::string& path);
// Whether the system says that nothing stands at `path` (a final symbolic link not followed); a
// look that fails for another reason (no permission to search a folder, say) is not missing.
bool PathMissing(const std::string& path);

// Whether something stands at `path` and at the end of its links.
bool PathResolves(const std::string& path);
// Whether `path`, links followed, is a folder.
bool IsDirectory(const std::string& path);
// Whether this process may execute `path` (links followed), whatever it is.
bool MayExecute(const std::string& path);
// Whether `path`, links followed, is a regular file this process may execute. On Windows, which
// keeps no execute bit, one whose name ends in .exe, .com, .bat or .cmd (what CreateProcessW
// starts) and that this user may read and execute.
bool IsExecutableFile(const std::string& path);
// Whether the system has marked `path` (links followed) as downloaded, which keeps it from
// running unasked: macOS's com.apple.quarantine attribute; on Windows the Mark of the Web, a
// Zone.Identifier stream that names the Internet or the restricted zone, on which SmartScreen
// stops it. Always false elsewhere.
bool IsQuarantined(const std::string& path);
// `path` with its links resolved, absolute; `path` itself when it cannot be resolved. On Windows
// in the system's spelling, with '\': "C:\dir\file", "\\server\share\file".
std::string RealPath(const std::string& path);

// The names of the entries of the folder `dir`, without "." and "..", in the system's order;
// none when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// Removes the file (or link) `path`. Error: "remove <path>: <reason>".
Result<void> RemoveFile(const std::string& path);
// Renames the entry `from` to `to`, replacing what stands there. Error: "rename <from>: <reason>".
Result<void> RenamePath(const std::string& from, const std::string& to);

// Removes the folder `dir` when it is empty; false when it is not, or could not be removed.
bool RemoveEmptyDir(const std::string& dir);

// Replaces `link` with a symbolic link to `target`, through a temporary link beside it and a
// rename. Errors: "link <temporary path>: <reason>", "rename to <link>: <reason>"; the temporary
// link is gone then. Windows lets only administrators make links, and everyone once Developer
// Mode is on: the error says so.
Result<void> ReplaceWithSymlink(const std::string& target, const std::string& link);

// Hands the whole of the file `path` (links followed) to `emit`, in parts, as it reads them;
// returns emit's first failure as it is. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<void> ReadInParts(const std::string& path, const Emit& emit);

// The last `max` bytes of the file `path` at most, opened as OpenForReading does (its error
// texts); read from where the end was when it was opened, never more than `max` bytes also when
// the file grows meanwhile. Errors also "stat <path>: <reason>", "seek <path>: <reason>",
// "read <path>: <reason>".
Result<std::string> ReadTail(const std::string& path, size_t max);

}  // namespace platform
