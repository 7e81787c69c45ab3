#include "internal/xray/core_log.h"

#include <cstdint>
#include <optional>

#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"

namespace xray {
namespace {

// The log, narrowed to its owner when an older host made it readable for others: it may hold
// the destinations of the user's connections. Also tells the log's size.
Result<platform::Fd> OpenPrivate(const std::string& path, uint64_t* size) {
  Result<platform::Fd> log = platform::OpenForAppend(path, 0600);
  if (!log) return log;
  if (std::optional<uint64_t> kept = platform::KeepToOwner(*log)) *size = *kept;
  return log;
}

}  // namespace

Result<platform::Fd> OpenCoreLog(const std::string& path) {
  uint64_t size = 0;
  Result<platform::Fd> log = OpenPrivate(path, &size);
  if (!log || size <= kCoreLogLimit) return log;
  if (!platform::RenamePath(path, path + ".1")) return log;
  return OpenPrivate(path, &size);
}

}  // namespace xray
