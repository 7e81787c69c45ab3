// A child that leads a group of its own (SpawnOptions::new_process_group; a job object would hold
// one on Windows) together with whatever it started there: ending the whole group, reaping the
// leader, and the wait for the rest of the group to be gone.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/result.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/types.h"

namespace platform {

// Ends every process of the group that `leader` leads, and `leader` itself, at once (SIGKILL
// here; on Windows the leader's job is terminated, with kKilledExitCode). One that has ended
// already is fine; a `leader` of 0 or 1 reaches only itself, never a group. On Windows a
// `leader` that is no child of this process reaches only itself too: its job is another
// process's. Never blocks; failures are ignored.
void KillGroup(ProcessId leader);

// Reaps the child `pid`, waiting for its end. Blocks until it has ended; failures are ignored.
void Reap(ProcessId pid);

// Reaps the child `pid` if it has ended and says how; nothing while it runs. Error
// "waitpid: <reason>" (e.g. when `pid` is no child of this process, or was reaped already).
// Never blocks.
Result<std::optional<ExitStatus>> ReapIfEnded(ProcessId pid);

// Waits until no process is left in the group that `leader` led (its members are not this
// process's children: one that ended stays visible until its own parent reaps it), or until
// `deadline`. Blocks until one of those, looking every millisecond. On Windows the leader's job
// is kept after the leader's reaping for as long as processes are left in it, or until this
// wait has seen it empty.
void AwaitGroupGone(ProcessId leader, std::chrono::steady_clock::time_point deadline);

}  // namespace platform
