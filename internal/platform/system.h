// Facts about the system this process runs on, and the one limit it raises for itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// The CPUs this process may run on (its affinity where the system keeps one), at least 1.
int CpuCount();

// Raises this process's limit of open files (on POSIX the soft RLIMIT_NOFILE) towards the most
// it may have, capped at `cap` and at what the system allows one process; never lowers it.
// Returns the limit in effect afterwards; `fallback` when the limit cannot be read.
uint64_t RaiseDescriptorLimit(uint64_t cap, uint64_t fallback);

// `when` in the local time zone, as the system keeps it for this process; thread-safe.
std::tm LocalTime(std::time_t when);

// The folder of the running executable, symbolic links resolved; "" when it cannot be told.
std::string ExecutableDir();

// The most files the system lets one process open, whatever its own limit says; UINT64_MAX
// where the system sets no such ceiling. Used by RaiseDescriptorLimit.
uint64_t SystemDescriptorCeiling();

// The path of the running executable as the system reports it, links not yet resolved; "" when
// it cannot be told. Used by ExecutableDir.
std::string ExecutablePath();

}  // namespace platform
