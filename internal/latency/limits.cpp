#include "internal/latency/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace latency {
namespace {

// The most descriptors the system lets one process have, whatever its hard limit says: macOS
// refuses a soft limit above kern.maxfilesperproc (and OPEN_MAX), and reports RLIM_INFINITY as
// the hard limit of many processes.
uint64_t SystemDescriptorCeiling() {
#if defined(__APPLE__)
  uint64_t ceiling = OPEN_MAX;
  int per_proc = 0;
  size_t len = sizeof per_proc;
  if (::sysctlbyname("kern.maxfilesperproc", &per_proc, &len, nullptr, 0) == 0 && per_proc > 0) {
    ceiling = std::min<uint64_t>(ceiling, static_cast<uint64_t>(per_proc));
  }
  return ceiling;
#else
  return UINT64_MAX;
#endif
}

}  // namespace

Limits DefaultLimits(int cpus, uint64_t descriptors) {
  cpus = std::max(cpus, 1);
  Limits limits;
  limits.startups = std::min((cpus + 1) / 2, kMaxStartups);
  limits.in_flight = std::clamp(cpus * kInFlightPerCpu, kMinInFlight, kMaxInFlight);
  const uint64_t spare =
      descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  const uint64_t by_descriptors = std::max<uint64_t>(spare / kDescriptorsPerTest, 1);
  if (by_descriptors < static_cast<uint64_t>(limits.in_flight)) {
    limits.in_flight = static_cast<int>(by_descriptors);
  }
  limits.startups = std::min(limits.startups, limits.in_flight);
  limits.group = std::min(kGroup, limits.in_flight);
  limits.spacing = kSpacingCpuTime / cpus;
  return limits;
}

int CpuCount() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kReservedDescriptors;
  const uint64_t hard = lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : lim.rlim_max;
  const uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
  const uint64_t wanted = std::min({hard, kDescriptorCap, SystemDescriptorCeiling()});
  if (wanted <= soft) return soft;
  lim.rlim_cur = static_cast<rlim_t>(wanted);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? wanted : soft;
}

}  // namespace latency
