// mkdir -p: a folder and its missing parents.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace platform {

// Whether the process's umask takes bits away from the mode 0755 of new folders.
enum class Umask { kApplies, kIgnored };

// Creates `dir` and each missing parent with mode 0755 (less the umask, unless `umask` is
// kIgnored); a folder that exists already is success and keeps its mode. Error "mkdir <folder>:
// <reason>" names `dir` when `dir` itself cannot be made (also when a file of that name or above it
// is in the way: "Not a directory"), or the missing parent that could not. Folders made before a
// failure stay. Works its way up and down the path in a loop, so its stack use does not grow with
// the depth. On Windows, which keeps no modes, new folders take the access rules their parent
// hands down, and the root of `dir` (a drive, "\\server\share") is never made.
Result<void> MakeDirs(const std::string& dir, Umask umask = Umask::kApplies);

}  // namespace platform
