// Facts about the system this process runs on, the one limit it raises for itself, and its
// environment.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

// The CPUs this process may run on (its affinity where the system keeps one), at least 1.
int CpuCount();

// Raises this process's limit of open files (on POSIX the soft RLIMIT_NOFILE) towards the most
// it may have, capped at `cap` and at what the system allows one process; never lowers it.
// Returns the limit in effect afterwards; `fallback` when the limit cannot be read. Windows keeps
// no such limit: there it returns `cap` (within SystemDescriptorCeiling).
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

// The value of the environment variable `name` as UTF-8 (on Windows converted from the process's
// own UTF-16 block, which children inherit); "" when it is set to nothing, nullopt when it is not
// set.
std::optional<std::string> Environment(const char* name);

}  // namespace platform
