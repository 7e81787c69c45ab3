#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>

#include "internal/platform/system.h"

namespace platform {

uint64_t RaiseDescriptorLimit(uint64_t cap, uint64_t fallback) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fallback;
  const uint64_t hard = lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : lim.rlim_max;
  const uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
  const uint64_t wanted = std::min({hard, cap, SystemDescriptorCeiling()});
  if (wanted <= soft) return soft;
  lim.rlim_cur = static_cast<rlim_t>(wanted);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? wanted : soft;
}

std::tm LocalTime(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

std::string ExecutableDir() {
  const std::string raw = ExecutablePath();
  if (raw.empty()) return "";
  char real[PATH_MAX];
  std::string self = ::realpath(raw.c_str(), real) ? real : raw;
  return self.substr(0, self.rfind('/'));
}

std::optional<std::string> Environment(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
