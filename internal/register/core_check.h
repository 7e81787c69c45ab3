// Whether a file is a proxy core that runs: we ask it for its version, without a shell.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace registration {

// How long each run of CheckCore may take when the installer, --list or the doctor asks: a core
// answers "version" within milliseconds, a slow disk or a first start may take a second or two.
inline constexpr std::chrono::milliseconds kCoreCheckTimeout{3000};

// Runs `path -version` and, when that does not pass, `path version`, each with its output read
// and ended after `timeout`. A run passes when a line of its output names a core whose
// configuration the host writes: "Xray" or "V2Ray" (any case) as a word, then a version
// (digits.digits), as in "Xray 1.8.4 (Xray, Penetrates Everything.) ..." or "V2Ray 4.34.0
// (user) ...". Returns that line, or why neither passed: "<path> does not run as a proxy core
// (...)" when no run exited with status 0, else "could not confirm that <path> is a proxy core:
// ..." (a program such as /usr/bin/true), each with what both runs did. Blocks for at most twice
// `timeout` and leaves no child behind. On Windows only a program whose name ends in .exe is
// taken ("<path> is not an .exe: ..."), as the host starts its core without a shell.
Result<std::string> CheckCore(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace registration
