#include "internal/platform/child.h"
#include "internal/platform/child_table.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/win32.h"

namespace platform {

Fd OpenExitWatch(ProcessId pid) {
  // A process handle is signalled once the process has ended; one for waiting alone.
  HANDLE watch = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (const win32::ChildRef child = win32::FindChild(pid)) {
    if (!::DuplicateHandle(self, child->process, self, &watch, SYNCHRONIZE, FALSE, 0)) {
      watch = nullptr;
    }
  } else {
    watch = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  }
  return watch != nullptr ? Fd(win32::FromNative(watch)) : Fd();
}

void Child::AwaitExit(Clock::time_point deadline) const {
  if (!exit_watch_.valid()) {
    ::Sleep(2);  // no watch could be had: a short nap between looks keeps the wait cheap
    return;
  }
  (void)::WaitForSingleObject(win32::Native(exit_watch_.get()),
                              static_cast<DWORD>(MillisLeft(deadline)));
}

bool Child::WaitUntil(Clock::time_point deadline, int* status) {
  while (pid_ > 0) {
    const win32::ChildState state = win32::TryReap(pid_, status);
    if (state != win32::ChildState::kRunning) {
      Forget();
      return state == win32::ChildState::kReaped;
    }
    if (Clock::now() >= deadline) return false;
    AwaitExit(deadline);
  }
  return false;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!win32::ReapWhenEnded(pid_, &status)) status = -1;
  Forget();
  return status;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  // One that has ended already refuses the termination; it is reaped all the same.
  if (const win32::ChildRef child = win32::FindChild(pid_)) {
    ::TerminateProcess(child->process, kKilledExitCode);
  }
  int status = 0;
  win32::ReapWhenEnded(pid_, &status);
  Forget();
}

}  // namespace platform
