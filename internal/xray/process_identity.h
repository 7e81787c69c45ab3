// What tells a running process apart from any later one that gets the same pid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace xray {

struct ProcessIdentity {
  // When it started, in the system's own unit (clock ticks since boot on Linux, microseconds
  // since the epoch on macOS): no two processes with the same pid share it.
  uint64_t start_time = 0;
  platform::ProcessId pgid = 0;   // its process group
  std::vector<std::string> argv;  // its command line
};

// The identity of the running process `pid`. An error for a process that does not exist, has
// ended (a zombie counts as ended) or cannot be looked at. Does not block.
Result<ProcessIdentity> IdentityOf(platform::ProcessId pid);

}  // namespace xray
