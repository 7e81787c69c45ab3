// Inside the core manager: the port probe, spawning a core, its readiness and its end. Shared by
// the manager's sources and tests; not for other packages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/xray/manager.h"

namespace xray {

// A TCP port that is free on 127.0.0.1: a socket listens on port 0 and is closed again, so the
// port is only probed, not held. Errors name the failed step, e.g. "socket 127.0.0.1:0: Too many
// open files".
Result<int64_t> getFreePort();

// Starts rec.argv with rec.path (no shell, no PATH search), the host's environment and working
// directory. Standard input is the null device; standard output and error are rec.output_fd, or
// the null device when it is -1. The child gets no other descriptor, every signal at its default
// action and an empty signal mask. Returns the pid; error "posix_spawn <path>: <reason>". The
// caller keeps its own rec.output_fd.
Result<pid_t> Spawn(const ProcessRecord& rec);

// SIGKILL to `pid` alone, then reaps it. Blocks until it has ended; failures are ignored.
void KillAndReap(pid_t pid);

// Reaps `pid` if it has ended and says how: "core exited with status N" or "core killed by
// signal N". Nothing while it runs. Never blocks.
std::optional<Error> ReapIfExited(pid_t pid);

// How long WaitReady waits for a core to listen. A core listens within milliseconds on an idle
// machine; one that is merely slow (cores starting by the dozen, a loaded machine) must not turn
// into a refused connection, and the wait is never part of a test's figure.
constexpr std::chrono::seconds kReadyBound{5};

// Waits for a started core: polls `exited` (whose error ends the wait and is returned) and a TCP
// connect to 127.0.0.1:port (success ends it) every few milliseconds, for at most kReadyBound,
// after which it succeeds anyway since the core may still come up.
Result<void> WaitReady(int64_t port, const std::function<std::optional<Error>()>& exited);

}  // namespace xray
