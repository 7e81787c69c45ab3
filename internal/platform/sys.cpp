#include "internal/platform/sys.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The text of `err`. Windows' C library knows the classic values only; the ones it adds for
// POSIX's sake (sockets, ECANCELED, ETIMEDOUT...) get the texts they have elsewhere.
const char* ErrorText(int err) {
#if defined(_WIN32)
  switch (err) {
    case ECANCELED:
      return "Operation canceled";
    case ETIMEDOUT:
      return "Connection timed out";
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case EINPROGRESS:
      return "Operation now in progress";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case ENETUNREACH:
      return "Network is unreachable";
    case EHOSTUNREACH:
      return "No route to host";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    case ENOTSUP:
      return "Operation not supported";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOEXEC:
      return "Exec format error";
    case ECHILD:
      return "No child processes";
    default:
      break;
  }
#endif
  return std::strerror(err);
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrorText(err);
  return Error{std::move(text)};
}

}  // namespace platform
