#include "internal/platform/sys.h"

#include <cstring>

namespace platform {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error{std::move(text)};
}

}  // namespace platform
