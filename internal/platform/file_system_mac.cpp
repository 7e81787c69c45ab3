#include "internal/platform/file_system.h"

#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
#include <sys/types.h>

#include <cstdint>
// The cross-compiler's set of macOS headers lacks this one; libSystem has the function.
extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size,
                            uint32_t position, int options);
#endif

namespace platform {

bool IsQuarantined(const std::string& path) {
  return ::getxattr(path.c_str(), "com.apple.quarantine", nullptr, 0, 0, 0) >= 0;
}

}  // namespace platform
