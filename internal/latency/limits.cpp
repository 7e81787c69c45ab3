/*
 * Turns a CPU count and a descriptor limit into concurrency bounds by pure arithmetic, and
 * forwards the two system queries to the platform layer.
 */
#include "internal/latency/limits.h"

#include <algorithm>

#include "internal/platform/system.h"

namespace latency {

Limits DefaultLimits(int cpus, uint64_t descriptors) {
  cpus = std::max(cpus, 1);
  Limits limits;
  limits.startups = std::min((cpus + 1) / 2, kMaxStartups);
  limits.in_flight = std::clamp(cpus * kInFlightPerCpu, kMinInFlight, kMaxInFlight);
  // Unsigned subtraction would wrap below the reserve; instead 10 descriptors give 0 spare, and
  // the next line makes that one test.
  const uint64_t spare =
      descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  const uint64_t by_descriptors = std::max<uint64_t>(spare / kDescriptorsPerTest, 1);
  if (by_descriptors < static_cast<uint64_t>(limits.in_flight)) {
    limits.in_flight = static_cast<int>(by_descriptors);
  }
  // Needs the final in_flight: when descriptors allow one test, startups drops to 1 too.
  limits.startups = std::min(limits.startups, limits.in_flight);
  limits.group = std::min(kGroup, limits.in_flight);
  limits.spacing = kSpacingCpuTime / cpus;
  return limits;
}

int CpuCount() { return platform::CpuCount(); }

uint64_t RaiseDescriptorLimit() {
  return platform::RaiseDescriptorLimit(kDescriptorCap, kReservedDescriptors);
}

}  // namespace latency
