// Whose socket listens on a loopback port: the core this host started, or some other program.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/base/result.h"

namespace xray {

enum class Listener {
  kChild,     // `pid` listens on the port, and no one else does
  kStranger,  // someone else listens there (maybe besides `pid`), or `pid` does not listen there
};

// Who holds the TCP listener that a connection to 127.0.0.1:port reaches, for a caller that has
// just connected there. On Linux every listener on the port that such a connection may reach
// (bound to 127.0.0.1 or to any address, over IPv4 or IPv6), as the kernel's socket diagnostics
// (or, without them, /proc/net/tcp) report it, is matched with `pid`'s descriptors in /proc; on
// macOS `pid`'s own descriptors are looked at through libproc. Errors name the file or call that
// failed, e.g. "socket sock_diag: Too many open files". Does not block.
Result<Listener> ListenerOn(int64_t port, pid_t pid);

}  // namespace xray
