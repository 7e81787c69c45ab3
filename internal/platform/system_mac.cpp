#include <limits.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <thread>

#include "internal/platform/system.h"

namespace platform {

int CpuCount() { return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1); }

// macOS refuses a soft limit above kern.maxfilesperproc (and OPEN_MAX), and reports
// RLIM_INFINITY as the hard limit of many processes.
uint64_t SystemDescriptorCeiling() {
  uint64_t ceiling = OPEN_MAX;
  int per_proc = 0;
  size_t len = sizeof per_proc;
  if (::sysctlbyname("kern.maxfilesperproc", &per_proc, &len, nullptr, 0) == 0 && per_proc > 0) {
    ceiling = std::min<uint64_t>(ceiling, static_cast<uint64_t>(per_proc));
  }
  return ceiling;
}

std::string ExecutablePath() {
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) return "";
  return raw;
}

}  // namespace platform
