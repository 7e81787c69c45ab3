// The registry of running test cores, which lets the host end every one of them at its exit.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace xray {

// Test cores by pid with their configuration files. Whoever takes a core out ends it: its
// cleanup, the readiness check that found it ended, or EndAllTestCores. A registered pid is
// reaped by no one else, so it cannot be reused meanwhile. Work that creates a test core's file
// or process, or ends a core taken out, is "busy": EndAllTestCores waits for it, so the host
// leaves neither a file nor a core behind.
class TestCoreRegistry {
 public:
  // Begins busy work; false once EndAllTestCores has run. Each true is matched by one Leave.
  bool Enter();
  void Leave();

  // Registers a core spawned during busy work.
  void Add(platform::ProcessId pid, const std::string& config_path);

  // Takes the core out to end it and begins busy work (Leave when it is ended); false when
  // someone else has taken it.
  bool TakeToEnd(platform::ProcessId pid);

  // Reaps and takes out a core that has ended and removes its configuration, returning how it
  // ended (and setting `*taken`, when given); nothing while it runs. Error "host is exiting" when
  // EndAllTestCores has taken it.
  std::optional<Error> TakeIfExited(platform::ProcessId pid, bool* taken = nullptr);

  // Refuses further busy work, waits for what is under way and takes out every core.
  std::map<platform::ProcessId, std::string> CloseAndTakeAll();

  // CloseAndTakeAll, then ends every core taken out (EndCoreProcess): all are signalled before
  // the first is reaped, so that they die at once. Blocks until all are reaped.
  void EndAll();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int busy_ = 0;
  std::map<platform::ProcessId, std::string> cores_;
};

// The one registry of the process, never destroyed: test workers may still run while it exits.
TestCoreRegistry& TestCores();

}  // namespace xray
