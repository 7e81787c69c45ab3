// How many connectivity tests may run at once, and the descriptor limit that bounds them.
#pragma once

#include <chrono>
#include <cstdint>

namespace latency {

struct Limits {
  // Groups of test cores starting up at once. A start-up keeps a CPU busy for tens of
  // milliseconds; while it does, other tests' timed requests wait for a CPU. Grouped, few
  // start-ups are needed, so they take at most half of the CPUs.
  int startups = 1;
  // Tests running at once, from the start of their core until their reply is written. A test
  // waiting on a slow or dead server uses no CPU, so this is far higher than `startups`: a queue
  // with many dead servers (each waits out its 5 s limit) must not crawl.
  int in_flight = 1;
  // Tests that wait and are started together, with one core for them all: a core start-up costs
  // far more than a test on a core that runs, and a core with a few more inbounds and outbounds
  // starts about as fast as one with one of each.
  int group = 1;
  // Least time between the starts of two tests' requests. A request's first and last moments
  // (connecting, handshakes, the response) take CPU time; requests started at the same moment
  // queue for the CPUs there and add that wait to their figures.
  std::chrono::microseconds spacing{0};
};

// What one running test holds at most: the port probe or readiness socket, the request's socket
// and the HTTP client's wake-up pair.
inline constexpr int kDescriptorsPerTest = 4;
// What the host keeps for everything else: its standard streams, the diagnostic log, the
// long-lived core's start, the null device.
inline constexpr int kReservedDescriptors = 32;

inline constexpr int kMaxStartups = 8;
inline constexpr int kInFlightPerCpu = 64;
inline constexpr int kMinInFlight = 16;
inline constexpr int kMaxInFlight = 256;
inline constexpr int kGroup = 16;
// The spacing of requests is this CPU time over the CPUs.
inline constexpr std::chrono::microseconds kSpacingCpuTime{8000};

// The soft descriptor limit is raised to the hard limit, but never past this.
inline constexpr uint64_t kDescriptorCap = 4096;

// The limits for `cpus` CPUs and a soft limit of `descriptors` open files: one start-up per two
// CPUs (at most kMaxStartups), kInFlightPerCpu tests per CPU within [kMinInFlight, kMaxInFlight],
// and never more tests than the descriptors left after kReservedDescriptors allow (at least one),
// in groups of kGroup, and requests kSpacingCpuTime / cpus apart. Start-ups and groups never
// exceed tests.
Limits DefaultLimits(int cpus, uint64_t descriptors);

// The CPUs this process may run on (see platform::CpuCount), at least 1.
int CpuCount();

// Raises the open-file limit to the hard limit (platform::RaiseDescriptorLimit), capped at
// kDescriptorCap and at what the system allows one process; never lowers it. Returns the soft limit
// in effect afterwards.
uint64_t RaiseDescriptorLimit();

// The limits of this process: the descriptor limit raised, then DefaultLimits for it. Alone in
// its source file, so that a benchmark build can link a replacement without limits.
Limits ConfiguredLimits();

}  // namespace latency
