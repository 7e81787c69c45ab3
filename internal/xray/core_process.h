// Inside the core manager: the port probe, spawning a core, its readiness and its end. Shared by
// the manager's sources and tests; not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/fd.h"
#include "internal/platform/types.h"

namespace xray {

// A TCP port that is free on 127.0.0.1 (see platform::FreeLoopbackPort): the port is only
// probed, not held. Errors name the failed step, e.g. "socket 127.0.0.1:0: Too many
// open files".
Result<int64_t> getFreePort();

// Starts `argv` with `path` (no shell, no PATH search), the host's environment and working
// directory, as the leader of a new process group. Standard input is the null device; standard
// output and error are `output_fd`, or the null device when it is kNoHandle. The child gets no
// other descriptor, every signal at its default action and an empty signal mask. Returns the pid;
// error "posix_spawn <path>: <reason>". The caller keeps its own `output_fd`.
Result<platform::ProcessId> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                  platform::Handle output_fd = platform::kNoHandle);

// SIGKILL to the process group that the core `pid` leads and to the core itself; ESRCH (already
// ended) is fine. Never blocks.
void KillGroup(platform::ProcessId pid);

// SIGKILL to the process group that the core `pid` leads (the core and whatever it started that
// stayed in its group), then reaps the core. Blocks until the core has ended; failures are
// ignored.
void KillAndReap(platform::ProcessId pid);

// Reaps `pid` if it has ended and says how: "core exited with status N" or "core killed by
// signal N". Nothing while it runs. Never blocks.
std::optional<Error> ReapIfExited(platform::ProcessId pid);

// How long a test core may take to listen. A core listens within milliseconds on an idle machine;
// one that is merely slow (cores starting by the dozen, a loaded machine) must not turn into a
// refused connection, and the wait, on a test worker, is never part of a test's figure.
constexpr std::chrono::seconds kTestReadyBound{5};

// How long START waits for the long-lived core to listen: the message loop reads nothing
// meanwhile, and a browser kills a host that has not ended 2 s after it closed the host's input.
constexpr std::chrono::seconds kStartReadyBound{1};

// How a wait for a core ended.
struct Readiness {
  enum class Kind {
    kReady,      // the core listens on its port, or the deadline passed (it may still come up)
    kPortTaken,  // another program listens on the port: the core cannot have it
    kFailed,     // the core ended, or the wait itself failed
    kStopped,    // the wait's `stop` called it off; the core still runs
  };
  Kind kind = Kind::kReady;
  Error error;             // kPortTaken, kFailed, kStopped: why, e.g. "core exited with status 23"
  bool ended = false;      // the core has ended and `exited` has reaped it
  bool timed_out = false;  // kReady: the deadline passed before the core listened
};

// What a wait for a core watches besides its port.
struct ReadyWait {
  // Once it has passed the core counts as ready.
  std::chrono::steady_clock::time_point deadline;
  // The core's end, once it has ended and been reaped ("core exited with status 23"); nothing
  // while it runs.
  std::function<std::optional<Error>()> exited;
  // Why to give up on the core at once (the host is ending), or nothing; may be empty.
  std::function<std::optional<Error>()> stop = nullptr;
};

// Waits for the core `pid` to listen on 127.0.0.1:port: asks `wait.exited`, then `wait.stop`,
// then tries a TCP connect to the port, every few milliseconds, until `wait.deadline`. A
// connection counts only when the listener it reached is `pid`'s (see ListenerOn); a stranger's
// listener, also one that a core that ended leaves behind, is kPortTaken ("port N is in use by
// another program"). A failure of the check itself, such as running out of descriptors, is
// kFailed with its cause ("socket 127.0.0.1:N: Too many open files"). The caller ends a core that
// has not ended.
Readiness WaitReady(int64_t port, platform::ProcessId pid, const ReadyWait& wait);

// How many ports a start tries when other programs keep taking the one it probed.
constexpr int kStartAttempts = 3;

}  // namespace xray
