// The long-lived core's log: private to the user, and moved aside once it grows large.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/fd.h"
#include "internal/platform/types.h"

namespace xray {

// A log over this size is moved to "<path>.1" at the next start, replacing an older one.
inline constexpr uint64_t kCoreLogLimit = 8 << 20;

// Opens the core log at `path` for appending, as platform::OpenForAppend does (never a link, a FIFO
// or another user's file), created with mode 0600; an existing one loses any group and other
// permission bits. A log over kCoreLogLimit is renamed to "<path>.1" first and a new one begun;
// when that rename fails the old log goes on growing. Errors as platform::OpenForAppend's.
Result<platform::Fd> OpenCoreLog(const std::string& path);

}  // namespace xray
