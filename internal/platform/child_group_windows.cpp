// A group on Windows is the job object its leader was started in (SpawnOptions::
// new_process_group): every process the leader starts is in it too, unless it breaks away.
#include <chrono>

#include "internal/platform/child_group.h"
#include "internal/platform/child_table.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"

namespace platform {

void KillGroup(ProcessId leader) {
  if (const win32::ChildRef group = win32::FindGroup(leader)) {
    ::TerminateJobObject(group->job, kKilledExitCode);
    ::TerminateProcess(group->process, kKilledExitCode);
    return;
  }
  if (const win32::ChildRef child = win32::FindChild(leader)) {
    ::TerminateProcess(child->process, kKilledExitCode);
    return;
  }
  // No child of this host (a core of a host that has ended): only the process itself can be
  // reached, as its job was that host's.
  if (leader <= 0) return;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(leader));
  if (process == nullptr) return;
  ::TerminateProcess(process, kKilledExitCode);
  ::CloseHandle(process);
}

void Reap(ProcessId pid) {
  int status = 0;
  win32::ReapWhenEnded(pid, &status);
}

Result<std::optional<ExitStatus>> ReapIfEnded(ProcessId pid) {
  int status = 0;
  switch (win32::TryReap(pid, &status)) {
    case win32::ChildState::kRunning:
      return std::optional<ExitStatus>();
    case win32::ChildState::kReaped:
      return std::optional<ExitStatus>(ReadExitStatus(status));
    case win32::ChildState::kNone:
      break;
  }
  return SysError("waitpid", "", ECHILD);
}

void AwaitGroupGone(ProcessId leader, std::chrono::steady_clock::time_point deadline) {
  const win32::ChildRef group = win32::FindGroup(leader);
  if (group == nullptr) return;
  while (!win32::JobIsEmpty(group->job) && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(1);
  }
  win32::ForgetGroupIfGone(leader);
}

}  // namespace platform
