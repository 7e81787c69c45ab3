// Whether a proxy core executable runs: we ask it for its version, without a shell.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace registration {

// Runs `path -version` and, when that does not pass, `path version`, each with its output read
// and ended after `timeout`. A run passes when it exits with status 0 or prints something that
// names a version ("version", or digits.digits). Returns the first non-empty line the passing
// run printed (may be empty), or why neither passed. Blocks for at most twice `timeout` and
// leaves no child behind.
Result<std::string> CheckCore(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace registration
