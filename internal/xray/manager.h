// The proxy core manager: the one long-lived core behind START, and the test cores behind TEST.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"
#include "internal/xray/running_core.h"

namespace xray {

// The long-lived core, or none. Only the message loop's thread touches it.
extern std::optional<RunningCore> coreProcess;

// Ends the long-lived core (SIGKILL to its pid, reap, forget); does nothing without one. Blocks
// until the core is reaped.
void Stop();

// Says why a wait for a core should end before the core listens (say, the browser has gone), or
// nothing to go on waiting. Asked every few milliseconds.
using StopWaiting = std::function<std::optional<Error>()>;

// Stops the running core and the cores of hosts that have ended (see EndCoresOfEndedHosts in
// host_records.h), then starts a new long-lived core for `outboundJSON` with
// config/config_run.json (mode 0600) and its output appended to the core log, and returns the
// port of its SOCKS inbound once it accepts connections, or after kStartReadyBound (1 s) at most.
// Errors: "no free port: ...", generateConfig's, the file system's ("mkdir ...", "open ..."), or
// "failed to start xray: ..." (also for a core that exits before it listens, "failed to start
// xray: host is exiting" for one ended because platform::ExitLatch() triggered during the wait, and
// "failed to start xray: " with `stop`'s text for one ended because `stop` said so).
// Message loop thread only.
Result<int64_t> Start(std::string_view installDir, std::string_view outboundJSON,
                      const StopWaiting& stop = {});

// What CoreEndFd returns when no long-lived core runs, and when one runs but the system gives no
// descriptor for its end (then look with ReapCoreIfEnded now and then).
constexpr platform::Handle kNoCore = -1;
constexpr platform::Handle kCoreEndUnwatched = -2;

// A descriptor that poll(2) reports readable once the long-lived core has ended, owned by the
// manager and valid until the next Start, Stop, Restart or ForgetEndedCore; or kNoCore or
// kCoreEndUnwatched. Message loop thread only, as the calls below.
platform::Handle CoreEndFd();

// If the long-lived core has ended by itself: reaps it and says how ("core killed by signal 9",
// ReapIfExited's text); the core stays recorded, for Restart or ForgetEndedCore. Nothing while it
// runs or when there is none. Never blocks.
std::optional<Error> ReapCoreIfEnded();

// Starts the long-lived core that ReapCoreIfEnded found ended again, with the same configuration
// (written again to config/config_run.json) on the same port, and waits for it as Start does.
// Returns the port. On failure the ended core stays recorded, its port reserved, for another
// Restart or ForgetEndedCore (Stop does as the latter); errors as Start's "failed to start xray:
// ...", or the file system's. `port_taken` says whether the failure was another program on
// the port ("port N is in use by another program"); the port is never changed.
Result<int64_t> Restart(std::string_view installDir, const StopWaiting& stop, bool* port_taken);

// Forgets the long-lived core that ReapCoreIfEnded found ended, without starting it again.
void ForgetEndedCore();

struct TestCore {
  int64_t port = 0;
  // Gives up this test's share of its core, once, also through a copy; the last share's end
  // kills and reaps the core and removes its configuration (RunningCore::End). Blocks until then.
  std::function<void()> cleanup;
  // How the core ended ("core killed by signal 11"), once it has; nullopt while it runs. Waits up
  // to `grace` for an end, for a caller that has just seen the core's connection break. Any
  // thread; every test of a shared core sees the same end.
  std::function<std::optional<Error>(std::chrono::milliseconds grace)> ended;
  // For a core shared by several tests (`shared`): each of them says once whether its check
  // timed out. A test that did waits (at most `bound`) until all have said it, and hears whether
  // every one of them timed out: a core that froze, not a slow server. False at once otherwise.
  std::function<bool(bool timed_out, std::chrono::milliseconds bound)> all_timed_out;
  bool shared = false;
};

// Starts a throw-away test core with config/config_test_<port>.json and all its standard streams
// on the null device; readiness and errors as Start, and no configuration is left behind by a
// failed start. Safe to call from any number of threads at once, also while Start or Stop run.
Result<TestCore> StartTest(std::string_view installDir, std::string_view outboundJSON);

// Starts test cores for several outbounds at once: one result per outbound, in order, each as
// StartTest's. The outbounds that can (see Shareable) share one core, with
// config/config_test_<first port>.json (generateSharedConfig), which ends once every one of
// their cleanups has run; each has a port of its own. Should that core not start, the group is
// halved and each half started again, down to one core per outbound, whose error is then
// StartTest's. The others start alone with StartTest. Thread safety as StartTest's.
std::vector<Result<TestCore>> StartTests(std::string_view installDir,
                                         const std::vector<std::string_view>& outbounds);

// Kills and reaps every running test core and removes its configuration; from then on StartTest
// starts no core ("failed to start xray: host is exiting") and the cleanups of the ended cores do
// nothing. Blocks until all are reaped. For the host's exit.
void EndAllTestCores();

}  // namespace xray
