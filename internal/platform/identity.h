// What tells a running process apart from any later one that gets the same pid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform {

struct ProcessIdentity {
  // When it started, in the system's own unit (clock ticks since boot on Linux, microseconds
  // since the epoch on macOS): no two processes with the same pid share it.
  uint64_t start_time = 0;
  ProcessId group = 0;            // the group it belongs to, by its leader (its process group)
  std::vector<std::string> argv;  // its command line
};

// The identity of the running process `pid`. Error "process <pid> has ended" for a process that
// does not exist, has ended (a zombie counts as ended) or cannot be looked at; where what the
// system shows of it cannot be read, an error naming what was read ("unreadable /proc/<pid>/stat"
// on Linux, "sysctl kern.procargs2: <reason>" on macOS, or a failed read's own text). Does not
// block.
Result<ProcessIdentity> IdentityOf(ProcessId pid);

}  // namespace platform
