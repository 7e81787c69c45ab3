// For the benchmark only: the host with its TEST admission limits set from outside, to compare
// and tune. Linked into wexo-host-bench-limits in place of the library's ConfiguredLimits. The
// benchmark switches WEXO_BENCH_STARTUPS and WEXO_BENCH_IN_FLIGHT give the limits; without them
// there are none: every TEST gets a worker of its own at once and starts its core straight away,
// as if there were no queue. The descriptor limit is raised as in the shipped host, so that only
// the admission differs.
#include <cstdlib>

#include "internal/admission/limits.h"

namespace admission {

namespace {
int FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1 << 20;
}
}  // namespace

Limits ConfiguredLimits() {
  (void)RaiseDescriptorLimit();
  return Limits{FromEnv("WEXO_BENCH_STARTUPS"), FromEnv("WEXO_BENCH_IN_FLIGHT")};
}

}  // namespace admission
