// A child process owned by one object: started through Spawn, waited for with a deadline, and
// killed and reaped when its owner lets it go; and a read of its output with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/types.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// A descriptor, close-on-exec, that poll(2) reports readable (POLLIN) once the child `pid` has
// ended, reaped or not: a pidfd on Linux, a kqueue watching the process's exit on macOS; on
// Windows a process handle for waiting alone, signalled at the end (WaitFor reports it readable).
// Holds none when the system offers no such descriptor; the caller then looks now and then.
Fd OpenExitWatch(ProcessId pid);

// One started child. Move-only; the destructor of one that still owns its child sends it
// SIGKILL and reaps it, so that no zombie and no straggler outlives the owner.
class Child {
 public:
  Child() = default;  // owns none
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child() { Kill(); }

  // Starts `options` (see Spawn, whose error texts it returns). Does not block beyond the start.
  static Result<Child> Start(const SpawnOptions& options);

  // The child's pid; -1 once it has been reaped or when none is owned.
  ProcessId pid() const { return pid_; }

  // Waits for the child's exit until `deadline`: true with `*status` (as waitpid reports it; the
  // exit code on Windows, see ReadExitStatus) set
  // when it exited, after which none is owned. False when the deadline passed first (the child
  // still runs and is still owned) or when none is owned. Blocks until one of those, woken by
  // the child's exit (see OpenExitWatch).
  bool WaitUntil(Clock::time_point deadline, int* status);

  // Waits for the child's exit without a limit and returns its status as waitpid reports it;
  // -1 when none is owned. After it none is owned.
  int Wait();

  // SIGKILL to the child (TerminateProcess with kKilledExitCode on Windows), then its reaping;
  // nothing when none is owned. After it none is owned.
  void Kill();

 private:
  explicit Child(ProcessId pid) : pid_(pid), exit_watch_(OpenExitWatch(pid)) {}

  // Blocks until the child may have ended (its exit watch fires) or `deadline`, whichever comes
  // first; early wake-ups are fine, the caller looks again.
  void AwaitExit(Clock::time_point deadline) const;
  void Forget();  // owns none from now on

  ProcessId pid_ = -1;
  Fd exit_watch_;  // readable once the child has ended; none where the system has no such watch
};

// Milliseconds from now to `deadline` for poll(2): 0 when it has passed.
int MillisLeft(Clock::time_point deadline);

// Reads `fd` until its end, a read error or `deadline`, keeping the first `max` bytes of what it
// read (the rest is read and dropped, so that a writer never blocks on a full pipe). Returns what
// it kept. Blocks until one of those.
std::string ReadUntil(Handle fd, Clock::time_point deadline, size_t max);

}  // namespace platform
