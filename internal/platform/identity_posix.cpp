#include "internal/platform/identity.h"

namespace platform {

// Linux and macOS read every command line they show at all.
bool StartedWith(const ProcessIdentity& identity, const std::vector<std::string>& argv) {
  return identity.argv == argv;
}

}  // namespace platform
