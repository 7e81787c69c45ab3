#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "internal/platform/child_group.h"
#include "internal/platform/sys.h"

namespace platform {

void KillGroup(ProcessId leader) {
  // The group is the leader's own, and its id stays taken until the leader is reaped.
  if (leader > 1) ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
}

void Reap(ProcessId pid) {
  int status;
  WaitPidRetry(pid, &status, 0);
}

Result<std::optional<ExitStatus>> ReapIfEnded(ProcessId pid) {
  int status = 0;
  const ProcessId r = WaitPidRetry(pid, &status, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return SysError("waitpid", "", errno);
  return std::optional<ExitStatus>(ReadExitStatus(status));
}

void AwaitGroupGone(ProcessId leader, std::chrono::steady_clock::time_point deadline) {
  while (leader > 1 && ::kill(-leader, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace platform
