#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/file_write.h"
#include "internal/platform/listener_owner.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

// An address as /proc/net/tcp{,6} prints it: each 32-bit word of the address as it lies in
// memory, in hexadecimal (so 127.0.0.1 reads 0100007F on a little-endian machine).
std::string KernelHex(const uint8_t* bytes, size_t size) {
  std::string hex;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    hex += buf;
  }
  return hex;
}

// Whether a local address of /proc/net/tcp{,6} is one that a connection to 127.0.0.1 reaches:
// 127.0.0.1 or any address, also in their IPv6 forms.
bool ReachedFromLoopback(std::string_view hex) {
  static const std::set<std::string, std::less<> > kReached = [] {
    const uint8_t loopback[] = {127, 0, 0, 1};
    const uint8_t any[4] = {};
    const uint8_t mapped_loopback[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const uint8_t mapped_any[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    const uint8_t any6[16] = {};
    return std::set<std::string, std::less<> >{KernelHex(loopback, 4), KernelHex(any, 4),
                                               KernelHex(mapped_loopback, 16),
                                               KernelHex(mapped_any, 16), KernelHex(any6, 16)};
  }();
  return kReached.count(hex) != 0;
}

// Adds the sockets in `table` (the text of /proc/net/tcp or tcp6) that listen on `port` at an
// address that 127.0.0.1 reaches.
void AddListeners(const std::string& table, int64_t port, std::vector<ListeningSocket>* sockets) {
  size_t at = table.find('\n');  // past the heading
  while (at != std::string::npos && at + 1 < table.size()) {
    const size_t end = table.find('\n', at + 1);
    const std::string line = table.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    at = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    char local[64], state[8];
    unsigned int local_port = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*s %63[0-9A-Fa-f]:%x %*s %7s %*s %*s %*s %u %*s %lu", local,
                    &local_port, state, &uid, &inode) != 5) {
      continue;
    }
    if (local_port == port && std::string_view(state) == "0A" && ReachedFromLoopback(local)) {
      sockets->push_back({inode, uid});
    }
  }
}

// TCP_LISTEN of the kernel's socket states.
constexpr unsigned kTcpListen = 10;

// Whether a listener's local address (as sock_diag gives it, in network order) is one that a
// connection to 127.0.0.1 reaches: 127.0.0.1 or any address, also in their IPv6 forms.
bool ReachedFromLoopback(int family, const uint32_t (&address)[4]) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == loopback || address[0] == 0;
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
  const bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
  return any || (mapped && (address[3] == loopback || address[3] == 0));
}

// Adds the TCP sockets of `family` that listen on `port` at an address that
// 127.0.0.1 reaches, as the kernel's socket diagnostics report them. The kernel looks only at
// listeners on that port, so the cost does not grow with the connections of the machine (reading
// /proc/net/tcp formats every socket). `unsupported` tells a kernel without these diagnostics
// (or without the family) from a failure.
Result<void> AddListenersByDiag(int family, int64_t port, std::vector<ListeningSocket>* sockets,
                                bool* unsupported) {
  *unsupported = false;
  const Fd fd(SocketCloexec(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG));
  if (!fd.valid()) {
    *unsupported = errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT;
    return SysError("socket", "sock_diag", errno);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return SysError("send", "sock_diag", errno);
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("recv", "sock_diag", errno);
    if (n == 0) return {};
    // The messages in `buf`, each aligned, as NLMSG_OK and NLMSG_NEXT walk them.
    for (size_t at = 0, left = static_cast<size_t>(n); left >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      at += step;
      left -= step;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        *unsupported = err == ENOENT || err == EOPNOTSUPP || err == EAFNOSUPPORT;
        return SysError("sock_diag", "", err);
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(socket->id.idiag_sport) == port &&
          ReachedFromLoopback(family, socket->id.idiag_src)) {
        sockets->push_back({socket->idiag_inode, socket->idiag_uid});
      }
    }
  }
}

// The listeners on `port` that 127.0.0.1 reaches: from the socket diagnostics, or from
// /proc/net/tcp{,6} on a kernel without them.
Result<std::vector<ListeningSocket> > ListenersOn(int64_t port) {
  std::vector<ListeningSocket> listeners;
  bool unsupported = false;
  Result<void> v4 = AddListenersByDiag(AF_INET, port, &listeners, &unsupported);
  if (v4) {
    // A system without IPv6 has no IPv6 listeners to report.
    Result<void> v6 = AddListenersByDiag(AF_INET6, port, &listeners, &unsupported);
    if (!v6 && !unsupported) return v6.error();
    return listeners;
  }
  if (!unsupported) return v4.error();
  listeners.clear();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A system without IPv6 has no tcp6 table.
    if (std::string_view(table) == "/proc/net/tcp6" && ::access(table, F_OK) != 0) continue;
    Result<std::string> text = ReadSmallFile(table, SIZE_MAX);
    if (!text) return text.error();
    AddListeners(*text, port, &listeners);
  }
  return listeners;
}

// Fields of /proc/<pid>/stat after the command name ("pid (comm) state ppid pgrp ..."), which
// may hold spaces and parentheses; "" when it cannot be read.
std::string StatFields(const std::string& pid) {
  Result<std::string> stat = ReadSmallFile("/proc/" + pid + "/stat", 4096);
  if (!stat) return "";
  const size_t close = stat->rfind(')');
  return close == std::string::npos ? "" : stat->substr(close + 1);
}

// Whether `pid` is ending: a zombie, or a process without memory (its virtual size, the 23rd
// field, is 0), as between freeing it and becoming a zombie.
bool Ending(ProcessId pid) {
  const std::string fields = StatFields(std::to_string(pid));
  char state = 0;
  unsigned long vsize = 1;
  if (std::sscanf(fields.c_str(),
                  " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %*u "
                  "%lu",
                  &state, &vsize) != 2) {
    return false;
  }
  return state == 'Z' || state == 'X' || vsize == 0;
}

// Adds the inodes of the sockets that `pid` holds, from the links "socket:[N]" in /proc/<pid>/fd.
// False when its descriptors cannot be read: a process that is not dumpable (started from a file
// with capabilities, say) keeps them even from its parent. A process that has just ended holds
// nothing.
bool AddSocketsOf(ProcessId pid, std::set<unsigned long>* inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  Fd fd(OpenCloexec(dir.c_str(), O_RDONLY | O_DIRECTORY));
  // A process that is ending has given up its memory, and Linux then shows its descriptors to
  // root alone, whoever it was: what it still holds is closing.
  if (!fd.valid()) return errno == ENOENT || Ending(pid);
  DIR* entries = ::fdopendir(fd.get());
  if (entries == nullptr) return false;
  (void)fd.release();  // closedir closes it
  while (dirent* e = ::readdir(entries)) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(entries), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes->insert(inode);
  }
  ::closedir(entries);
  return true;
}

// The process group of `pid`, or 0 when it cannot be read.
ProcessId GroupOf(const char* pid) {
  int pgrp = 0;
  if (std::sscanf(StatFields(pid).c_str(), " %*c %*d %d", &pgrp) != 1) return 0;
  return pgrp;
}

// Adds what can be seen of the processes of group `pgid` other than its leader.
void AddOtherMembers(ProcessId pgid, GroupSockets* group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    group->unknown = true;
    return;
  }
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == pgid || GroupOf(e->d_name) != pgid) continue;
    if (!AddSocketsOf(static_cast<ProcessId>(pid), &group->ids)) group->unknown = true;
  }
  ::closedir(proc);
}

}  // namespace

Result<Listener> ListenerOn(int64_t port, ProcessId leader) {
  Result<std::vector<ListeningSocket> > listeners = ListenersOn(port);
  if (!listeners) return listeners.error();
  GroupSockets group;
  group.unknown = !AddSocketsOf(leader, &group.ids);
  const uint32_t uid = ::geteuid();
  // The core itself usually holds its listener; only a core behind a wrapper, or one whose
  // descriptors are hidden, costs a walk over every process.
  if (JudgeListeners(*listeners, group, uid) == Listener::kChild && !group.unknown) {
    return Listener::kChild;
  }
  AddOtherMembers(leader, &group);
  return JudgeListeners(*listeners, group, uid);
}

}  // namespace platform
