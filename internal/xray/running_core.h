// One running core of this host: its process, its configuration file, its record under
// config/hosts and its ports, from the launch to the one end of them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/file_write.h"
#include "internal/platform/types.h"
#include "internal/xray/core_process.h"
#include "internal/xray/host_records.h"
#include "internal/xray/ports.h"

namespace xray {

// A core process this host started, owned: moving it hands the core over, and its end (by End or
// the destructor) happens once. A test core is also in the test-core registry (TestCores()),
// which may end it first, at the host's exit or once it has ended by itself.
class RunningCore {
 public:
  // Writes `text` as the configuration at `config_path` and spawns the core of `installDir` with
  // it, recorded in config/hosts. A long-lived core's file replaces the old one (mode 0600), and
  // its output is appended to the core log (the null device when the log cannot be opened); a
  // test core's file is created anew, so that a core never reads another host's configuration
  // for the same port (where one stands, the port counts as taken: `port_taken`), and the core is
  // registered with TestCores(). A test core's file is removed again when the spawn fails.
  // Errors: "failed to start xray: host is exiting" (a test core once EndAllTestCores has run),
  // "failed to start xray: <config_path> is in use by another host", the file system's ("open
  // ...", "write ...", "rename ..."), "failed to start xray: posix_spawn <path>: <reason>".
  static Result<RunningCore> Launch(std::string_view installDir, CoreKind kind,
                                    const std::string& config_path, const platform::Producer& text,
                                    bool* port_taken);

  RunningCore(RunningCore&& other) noexcept;
  RunningCore& operator=(RunningCore&& other) noexcept;
  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;
  ~RunningCore() { End(); }

  // Waits for the core to listen on `port`, as WaitReady (process.h) describes, until `deadline`;
  // `stop` (may be empty) calls the wait off. Blocks.
  Readiness WaitReady(int64_t port, std::chrono::steady_clock::time_point deadline,
                      const std::function<std::optional<Error>()>& stop = nullptr);

  // If the core has ended by itself: reaps it and says how ("core killed by signal 9"); nothing
  // while it runs. A test core is then also taken out of the registry and its configuration and
  // record removed, and any thread may ask; "host is exiting" once the registry has taken it.
  // Never blocks.
  std::optional<Error> ReapIfEnded();

  // Ends the core unless it has been (EndCoreProcess: SIGKILL to its process group, reap, not
  // for a core that ReapIfEnded reaped, remove a test core's configuration, forget its record);
  // then gives up the ports it holds. A test core that the registry has taken out is the
  // registry's to end. Blocks until the core is reaped. The long-lived core's configuration
  // stays, as it is written anew at each start.
  void End();

  // The ports the core serves, given up at its end; TakePorts hands them back to the caller.
  void HoldPorts(std::vector<PortReservation> ports);
  std::vector<PortReservation> TakePorts();

  platform::ProcessId pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }  // the executable, "-c", file
  int64_t port() const { return ports_.empty() ? 0 : ports_.front().port(); }
  size_t port_count() const { return ports_.size(); }
  bool reaped() const { return reaped_; }

 private:
  RunningCore(CoreKind kind, platform::ProcessId pid, std::vector<std::string> argv)
      : kind_(kind), pid_(pid), argv_(std::move(argv)) {}

  CoreKind kind_ = CoreKind::kTest;
  platform::ProcessId pid_ = 0;
  std::vector<std::string> argv_;
  std::vector<PortReservation> ports_;
  bool reaped_ = false;  // ReapIfEnded has reaped the long-lived core
  bool ended_ = false;   // End has run, or the core was moved away
};

}  // namespace xray
