#include "internal/platform/file_system.h"

namespace sys {

bool IsQuarantined(const std::string&) { return false; }

}  // namespace sys
