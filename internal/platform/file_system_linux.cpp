#include "internal/platform/file_system.h"

namespace platform {

bool IsQuarantined(const std::string&) { return false; }

}  // namespace platform
