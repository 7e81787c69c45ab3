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

}  // namespace platform
