// Whose socket listens on a loopback port: the core this host started, or some other program.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace xray {

enum class Listener {
  kChild,     // the core's process group listens on the port, and no one else does
  kStranger,  // someone else listens there (maybe besides the core), or the core does not
};

// Who holds the TCP listener that a connection to 127.0.0.1:port reaches, for a caller that has
// just connected there. `pid` leads a process group of its own (a core and whatever it started,
// e.g. the real core behind a wrapper script): a listener held by any process of that group is
// the core's. On Linux every listener on the port that such a connection may reach (bound to
// 127.0.0.1 or to any address, over IPv4 or IPv6), as the kernel's socket diagnostics (or,
// without them, /proc/net/tcp) report it, is matched with the descriptors of the group's
// processes in /proc; on macOS the group's own descriptors are looked at through libproc. The
// descriptors of a process that cannot be looked at (a core started from a file with
// capabilities is not dumpable, so even its parent may not read them) are unknown, not a
// failure: see JudgeListeners. Errors name the file or call that failed, e.g. "socket sock_diag:
// Too many open files". Does not block.
Result<Listener> ListenerOn(int64_t port, platform::ProcessId pid);

// One listening socket on the port, as the kernel reports it.
struct ListeningSocket {
  unsigned long inode = 0;
  uint32_t uid = 0;  // who created it
};

// What could be seen of the core's process group.
struct GroupSockets {
  std::set<unsigned long> inodes;  // the sockets of its processes whose descriptors were read
  bool unknown = false;            // some process's descriptors could not be read
};

// The verdict from what was seen: each listener must be a socket of the group or, where part of
// the group cannot be looked at, a socket created by this user (`uid`); a listener of another
// user is never the core's. Nobody listening is kStranger.
Listener JudgeListeners(const std::vector<ListeningSocket>& listeners, const GroupSockets& group,
                        uint32_t uid);

}  // namespace xray
