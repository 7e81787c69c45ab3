// The proxy core manager: the core's configuration document, starting core processes, and the one
// long-lived core behind START.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace xray {

// What the host keeps of one core process.
struct ProcessRecord {
  std::string path;               // the executable
  std::vector<std::string> argv;  // argv[0] is `path`
  int output_fd = -1;             // stdout and stderr of the core; -1 means the null device
  pid_t pid = 0;                  // 0 until started
};

// The long-lived core, or none. Only the message loop's thread touches it.
extern std::optional<ProcessRecord> coreProcess;

// The core configuration for `port` with the raw outbound JSON as the first outbound, indented.
// Errors: "invalid outbound json: <reader text>", or the writer's depth error unprefixed.
Result<std::string> generateConfig(int64_t port, std::string_view outbound);

// Ends the long-lived core (kill, reap, forget). Never fails; blocks until the core is reaped.
Result<void> Stop();

// Stops the running core, then starts a new long-lived core for `outboundJSON` and returns the
// port of its SOCKS inbound once it accepts connections. Message loop thread only.
Result<int64_t> Start(std::string installDir, std::string_view outboundJSON);

struct TestCore {
  int64_t port = 0;
  std::function<void()> cleanup;  // kills and reaps the test core, removes its configuration
};

// Starts a throw-away test core. Safe to call from any number of threads at once.
Result<TestCore> StartTest(std::string installDir, std::string_view outboundJSON);

// Kills and reaps every running test core and removes its configuration; test cores started after
// this call are ended at once. For the host's exit.
void EndAllTestCores();

}  // namespace xray
