// Whose socket listens on a loopback port: a child of this host together with its group, or some
// other program.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform {

enum class Listener {
  kChild,     // the child's group listens on the port, and no one else does
  kStranger,  // someone else listens there (maybe besides the child), or the child does not
};

// Who holds the TCP listener that a connection to 127.0.0.1:port reaches, for a caller that has
// just connected there. `leader` leads a group of its own (a core and whatever it started, e.g.
// the real core behind a wrapper script): a listener held by any process of that group is the
// child's. On Linux every listener on the port that such a connection may reach (bound to
// 127.0.0.1 or to any address, over IPv4 or IPv6), as the kernel's socket diagnostics (or,
// without them, /proc/net/tcp) report it, is matched with the sockets the group's processes
// hold; on macOS the group's own sockets are looked at through libproc; on Windows the owner
// that GetExtendedTcpTable names for each such listener is matched with the leader's job (an
// owner it does not name, as under wine, is unknown). The sockets of a process that cannot be
// looked at (a core started from a file with capabilities is not dumpable, so even its parent
// may not read them) are unknown, not a failure: see JudgeListeners. Errors name the call that
// failed, e.g. "socket sock_diag: Too many open files", or the table that could not be read.
// Does not block.
Result<Listener> ListenerOn(int64_t port, ProcessId leader);

// One listening socket on the port, as the system reports it.
struct ListeningSocket {
  unsigned long id = 0;  // the system's name for the socket (its inode on Linux)
  uint32_t uid = 0;      // who created it
};

// What could be seen of the child's group.
struct GroupSockets {
  std::set<unsigned long> ids;  // the sockets held by its processes that could be looked at
  bool unknown = false;         // some process's sockets could not be looked at
};

// The verdict from what was seen: each listener must be a socket of the group or, where part of
// the group cannot be looked at, a socket created by this user (`uid`); a listener of another
// user is never the child's. Nobody listening is kStranger.
Listener JudgeListeners(const std::vector<ListeningSocket>& listeners, const GroupSockets& group,
                        uint32_t uid);

}  // namespace platform
