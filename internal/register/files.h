// File-system steps of a registration: folders, files replaced atomically, links, clean-up of the
// folders a registration created.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace registration {

// Replaces `path` with `data` in one step, synced to disk, as platform::ReplaceFile does (its error
// texts). On failure `path` is unchanged and the temporary file removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             platform::FileMode mode);

// Replaces `to` with a copy of the file `from`, as WriteFileAtomic does.
Result<void> CopyFileAtomic(const std::string& from, const std::string& to,
                            platform::FileMode mode);

// Replaces `link` with a symbolic link to `target`, through a temporary link and a rename.
Result<void> SymlinkAtomic(const std::string& target, const std::string& link);

// Whether `path` exists without following a final symbolic link.
bool Exists(const std::string& path);
// Whether `path` (links followed) is a regular file we may execute.
bool IsExecutableFile(const std::string& path);

// Whether macOS has marked `path` (links followed) as downloaded (the com.apple.quarantine
// extended attribute), which keeps it from running unasked. Always false elsewhere.
bool Quarantined(const std::string& path);

// The last `count` lines of the text file `path` (of its last 64 KiB at most), without their line
// feeds. Opens it as platform::OpenForReading does, so a FIFO, a link or a folder there fails at
// once with that function's text ("open <path>: is a symbolic link"), as does any other failure to
// read it.
Result<std::vector<std::string>> LastLines(const std::string& path, size_t count);

// Removes `dir` if it is empty, then each parent that becomes empty, stopping at the first that
// is not empty or is `stop` or is not below `stop`. Returns the removed folders, deepest first.
std::vector<std::string> RemoveEmptyDirs(const std::string& dir, const std::string& stop);

}  // namespace registration
