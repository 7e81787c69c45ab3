// Windows tells each listener's owner by its pid (GetExtendedTcpTable); the child's group is the
// job its leader was started in. JudgeListeners speaks of users' ids, which Windows does not
// give: a listener of a process outside the group counts as another user's (kOtherOwner), and
// one whose owner the system does not tell (pid 0, as wine reports every owner) as this user's
// (kThisUser) in a group that could not be looked at whole, so that it may be the child's but
// never outweighs a stranger's.
// clang-format off
#include "internal/platform/win32.h"  // winsock2.h first: iphlpapi.h builds on it
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "internal/platform/child_table.h"
#include "internal/platform/listener_owner.h"

namespace platform {
namespace {

constexpr uint32_t kThisUser = 0;
constexpr uint32_t kOtherOwner = 1;

// One listener on the port: its owner's pid, 0 when the system does not tell.
using Owners = std::vector<DWORD>;

// The table of TCP listeners of `family` with their owners, as GetExtendedTcpTable fills it.
Result<std::vector<unsigned char>> ListenerTable(ULONG family) {
  std::vector<unsigned char> table(size_t{16} * 1024);
  for (;;) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD err =
        ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (err == NO_ERROR) return table;
    if (err == ERROR_INSUFFICIENT_BUFFER && size > table.size()) {
      table.resize(size);
      continue;
    }
    // A system without IPv6 has no IPv6 listeners to tell.
    if (family == AF_INET6 && err == ERROR_NOT_SUPPORTED) return std::vector<unsigned char>();
    return win32::Win32Error("GetExtendedTcpTable", family == AF_INET ? "IPv4" : "IPv6", err);
  }
}

// Adds the owners of the listeners on `port` that a connection to 127.0.0.1 reaches: those bound
// to 127.0.0.1 or to any address, also in their IPv6 forms.
Result<void> AddOwners(int64_t port, Owners* owners) {
  Result<std::vector<unsigned char>> v4 = ListenerTable(AF_INET);
  if (!v4) return v4.error();
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    const bool reached = row.dwLocalAddr == ::htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0;
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port && reached) {
      owners->push_back(row.dwOwningPid);
    }
  }
  Result<std::vector<unsigned char>> v6 = ListenerTable(AF_INET6);
  if (!v6) return v6.error();
  if (v6->empty()) return {};
  const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
  static const unsigned char kAny[16] = {};
  static const unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                    0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
    const bool reached = std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
                         std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0 ||
                         std::memcmp(row.ucLocalAddr, kMappedAny, 16) == 0;
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port && reached) {
      owners->push_back(row.dwOwningPid);
    }
  }
  return {};
}

// Where the process `pid` stands to the group of `leader` (`job` null when the leader keeps no
// group).
enum class Member { kYes, kNo, kGone };
Member MemberOf(DWORD pid, ProcessId leader, HANDLE job) {
  if (pid == static_cast<DWORD>(leader)) return Member::kYes;
  if (job == nullptr) return Member::kNo;
  HANDLE process = win32::OpenToLookAt(static_cast<ProcessId>(pid));
  if (process == nullptr) {
    // One that has just ended holds nothing any more; one that may not be looked at is not of
    // this user, so never of the child's group.
    return ::GetLastError() == ERROR_INVALID_PARAMETER ? Member::kGone : Member::kNo;
  }
  BOOL in = FALSE;
  const bool asked = ::IsProcessInJob(process, job, &in);
  ::CloseHandle(process);
  return asked && in ? Member::kYes : Member::kNo;
}

}  // namespace

Result<Listener> ListenerOn(int64_t port, ProcessId leader) {
  Owners owners;
  if (Result<void> added = AddOwners(port, &owners); !added) return added.error();
  const win32::ChildRef group_handles = win32::FindGroup(leader);
  HANDLE job = group_handles != nullptr ? group_handles->job : nullptr;
  std::vector<ListeningSocket> listeners;
  GroupSockets group;
  for (const DWORD owner : owners) {
    // The sockets are told apart by their place in the tables.
    const unsigned long id = listeners.size() + 1;
    if (owner == 0) {
      group.unknown = true;
      listeners.push_back({id, kThisUser});
      continue;
    }
    const Member member = MemberOf(owner, leader, job);
    if (member == Member::kGone) continue;
    if (member == Member::kYes) group.ids.insert(id);
    listeners.push_back({id, member == Member::kYes ? kThisUser : kOtherOwner});
  }
  return JudgeListeners(listeners, group, kThisUser);
}

}  // namespace platform
