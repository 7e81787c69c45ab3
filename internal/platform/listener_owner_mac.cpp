#include <fcntl.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/listener_owner.h"

namespace platform {
namespace {

// Whether descriptor `fd` of `pid` is a TCP socket listening on `port` (any local address).
bool ListensOnPort(ProcessId pid, int fd, int64_t port) {
  socket_fdinfo info;
  if (::proc_pidfdinfo(pid, fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return false;
  }
  if (info.psi.soi_kind != SOCKINFO_TCP) return false;
  const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
  return tcp.tcpsi_state == TSI_S_LISTEN &&
         ntohs(static_cast<uint16_t>(tcp.tcpsi_ini.insi_lport)) == port;
}

// Whether process `pid` holds a TCP socket that listens on `port`; nullopt when its descriptors
// cannot be looked at.
std::optional<bool> HoldsListener(ProcessId pid, int64_t port) {
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes < 0) return std::nullopt;
  std::vector<proc_fdinfo> fds(static_cast<size_t>(bytes) / PROC_PIDLISTFD_SIZE + 16);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                         static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
  if (bytes < 0) return std::nullopt;
  fds.resize(static_cast<size_t>(bytes) / PROC_PIDLISTFD_SIZE);
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype == PROX_FDTYPE_SOCKET && ListensOnPort(pid, fd.proc_fd, port)) return true;
  }
  return false;
}

}  // namespace

// Only the group's own descriptors can be looked at here: a connection that succeeded while no
// process of the group holds a listener on the port reached someone else's. A group whose
// descriptors cannot be looked at at all is taken at its word, as before the check existed.
Result<Listener> ListenerOn(int64_t port, ProcessId leader) {
  std::optional<bool> own = HoldsListener(leader, port);
  if (own.value_or(false)) return Listener::kChild;
  bool unknown = !own.has_value();
  int count = ::proc_listpgrppids(leader, nullptr, 0);
  if (count > 0) {
    std::vector<ProcessId> members(static_cast<size_t>(count) + 16);
    count = ::proc_listpgrppids(leader, members.data(),
                                static_cast<int>(members.size() * sizeof(ProcessId)));
    for (int i = 0; i < count; ++i) {
      if (members[static_cast<size_t>(i)] == leader) continue;
      std::optional<bool> holds = HoldsListener(members[static_cast<size_t>(i)], port);
      if (holds.value_or(false)) return Listener::kChild;
      unknown = unknown || !holds.has_value();
    }
  }
  return unknown ? Listener::kChild : Listener::kStranger;
}

}  // namespace platform
