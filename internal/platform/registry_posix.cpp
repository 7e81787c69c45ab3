#include <cerrno>

#include "internal/platform/registry.h"
#include "internal/platform/sys.h"

namespace platform {

// No registry here: see registry.h.

Result<void> SetUserKeyDefault(const std::string& key, const std::string&) {
  return SysError("set registry key", UserKeyName(key), ENOSYS);
}

Result<std::optional<std::string>> ReadUserKeyDefault(const std::string& key) {
  return SysError("read registry key", UserKeyName(key), ENOSYS);
}

Result<void> DeleteUserKey(const std::string& key) {
  return SysError("delete registry key", UserKeyName(key), ENOSYS);
}

bool DeleteUserKeyIfEmpty(const std::string&) { return false; }

}  // namespace platform
