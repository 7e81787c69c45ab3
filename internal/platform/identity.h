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
  // since the epoch on macOS, 100 ns since 1601 on Windows): no two processes with the same pid
  // share it.
  uint64_t start_time = 0;
  // The group it belongs to, by its leader: its process group; on Windows the child of this
  // process whose job holds it, else the process itself.
  ProcessId group = 0;
  std::vector<std::string> argv;  // its command line
  // `argv` holds only the path of its executable, as the system names it, because its command
  // line could not be read: only on Windows, where that may be (wine reads no other process's).
  bool image_only = false;
};

// The identity of the running process `pid`. Error "process <pid> has ended" for a process that
// does not exist, has ended (a zombie counts as ended) or cannot be looked at; where what the
// system shows of it cannot be read, an error naming what was read ("unreadable /proc/<pid>/stat"
// on Linux, "sysctl kern.procargs2: <reason>" on macOS, or a failed read's own text). Does not
// block.
Result<ProcessIdentity> IdentityOf(ProcessId pid);

// Whether `identity` is that of a process started with the command line `argv`: the same
// arguments, or where only its executable is known (image_only), argv[0]'s file.
bool StartedWith(const ProcessIdentity& identity, const std::vector<std::string>& argv);

}  // namespace platform
