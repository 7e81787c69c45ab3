#include <sys/wait.h>

#include <cstring>

#include "internal/platform/exit_status.h"

namespace platform {

ExitStatus ReadExitStatus(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.killed = true;
    out.killer = ::strsignal(WTERMSIG(status));
    out.killer_number = WTERMSIG(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

std::string KillerText(const ExitStatus& status) {
  return "signal " + std::to_string(status.killer_number);
}

}  // namespace platform
