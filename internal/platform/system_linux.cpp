#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/platform/system.h"

namespace platform {

int CpuCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

uint64_t SystemDescriptorCeiling() { return UINT64_MAX; }

std::string ExecutablePath() {
  char raw[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", raw, sizeof raw - 1);
  if (n <= 0) return "";
  return std::string(raw, static_cast<size_t>(n));
}

}  // namespace platform
