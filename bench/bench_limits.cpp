// For the benchmark only: the host with its TEST admission limits set from outside, to compare
// and tune. Linked into wexo-host-bench-limits in place of the library's ConfiguredLimits. The
// benchmark switches WEXO_BENCH_STARTUPS, WEXO_BENCH_IN_FLIGHT, WEXO_BENCH_GROUP and
// WEXO_BENCH_SPACING_US (microseconds) give the limits; without them there are none: every TEST
// gets a worker and a core of its own at once and starts it straight away, as if there were no
// queue. The descriptor limit is raised as in the shipped host, so that only the admission differs.
#include <cstdlib>

#include "internal/latency/limits.h"

namespace latency {

namespace {
int FromEnv(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : otherwise;
}
}  // namespace

Limits ConfiguredLimits() {
  (void)RaiseDescriptorLimit();
  return Limits{FromEnv("WEXO_BENCH_STARTUPS", 1 << 20), FromEnv("WEXO_BENCH_IN_FLIGHT", 1 << 20),
                FromEnv("WEXO_BENCH_GROUP", 1),
                std::chrono::microseconds(FromEnv("WEXO_BENCH_SPACING_US", 0))};
}

}  // namespace latency
