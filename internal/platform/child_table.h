// The children that Spawn started on Windows, by pid: each one's process handle, and the job
// object of one that leads a group of its own, kept from its start until it is reaped. Windows
// keeps no zombies: the open process handle is what keeps the pid from naming another process
// meanwhile and what holds the exit code for the reaping; the open job handle is what keeps the
// group alive (its processes are killed when the last handle to their job closes, so also when
// the host dies). For the Windows sources only.
#pragma once

#include <memory>

#include "internal/platform/types.h"
#include "internal/platform/win32.h"

namespace platform::win32 {

// A child's handles, closed once the table and every caller that looked it up have let go.
struct ChildHandles {
  ChildHandles(HANDLE process_handle, HANDLE job_handle)
      : process(process_handle), job(job_handle) {}
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;
  ~ChildHandles();

  HANDLE process;
  HANDLE job;  // null unless the child leads a group of its own
};
using ChildRef = std::shared_ptr<const ChildHandles>;

// Keeps the handles of the new child `pid`, taking them over (`job` may be null).
void AddChild(ProcessId pid, HANDLE process, HANDLE job);

// The child `pid` while it has not been reaped; null for a pid that is no child of this process
// or has been reaped.
ChildRef FindChild(ProcessId pid);

// The child `pid` as the leader of a group, reaped or not, as long as its group is kept: until
// the leader is reaped and no process is left in its job. Null for a pid that is no such child.
ChildRef FindGroup(ProcessId leader);

// What TryReap found.
enum class ChildState {
  kRunning,  // it has not ended
  kReaped,   // it had ended and is reaped now: `*status` holds its exit code
  kNone,     // `pid` is no child of this process, or has been reaped already
};

// Reaps the child `pid` if it has ended: from then on FindChild finds it no more, and the status
// (its exit code) is the caller's. Never blocks.
ChildState TryReap(ProcessId pid, int* status);

// Waits for the child `pid` to end and reaps it, as TryReap does; false when it is no child of
// this process or has been reaped already (also by another thread meanwhile).
bool ReapWhenEnded(ProcessId pid, int* status);

// Whether no process is left in `job`; true also when the job cannot be asked.
bool JobIsEmpty(HANDLE job);

// Drops the group that `leader` led once the leader has been reaped and no process is left in
// its job; nothing otherwise.
void ForgetGroupIfGone(ProcessId leader);

// A handle to look at the process `pid` with (its times, its executable, its job), with
// `more_access` besides: PROCESS_QUERY_INFORMATION where it is granted (wine's IsProcessInJob
// asks for that), else PROCESS_QUERY_LIMITED_INFORMATION (a process of another user, say). Null
// when the process is gone or may not be looked at.
HANDLE OpenToLookAt(ProcessId pid, DWORD more_access = 0);

// The leader among this process's children whose job holds the process `process` (opened by
// OpenToLookAt); 0 when none does.
ProcessId LeaderHolding(HANDLE process);

}  // namespace platform::win32
