#include "internal/xray/process_identity.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <algorithm>
#else
#include <cstdio>
#endif

#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"

namespace xray {
namespace {

Error Ended(platform::ProcessId pid) {
  return Error{"process " + std::to_string(pid) + " has ended"};
}

}  // namespace

#if defined(__APPLE__)

namespace {

// The arguments of `pid` from KERN_PROCARGS2: argc, the executable's path, NULs, then argv.
Result<std::vector<std::string>> ArgumentsOf(platform::ProcessId pid) {
  int argmax = 0;
  size_t size = sizeof argmax;
  int argmax_mib[] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) {
    return platform::SysError("sysctl", "kern.argmax", errno);
  }
  std::string buf(static_cast<size_t>(argmax), '\0');
  size = buf.size();
  int mib[] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
    return platform::SysError("sysctl", "kern.procargs2", errno);
  }
  int argc;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t at = buf.find('\0', sizeof argc);  // end of the executable's path
  at = at == std::string::npos ? size : buf.find_first_not_of('\0', at);
  std::vector<std::string> args;
  while (at < size && static_cast<int>(args.size()) < argc) {
    size_t end = std::min(buf.find('\0', at), size);
    args.push_back(buf.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace

Result<ProcessIdentity> IdentityOf(platform::ProcessId pid) {
  proc_bsdinfo info;
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return Ended(pid);
  }
  if (info.pbi_status == SZOMB) return Ended(pid);
  ProcessIdentity id;
  id.start_time = info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec;
  id.pgid = static_cast<platform::ProcessId>(info.pbi_pgid);
  Result<std::vector<std::string>> argv = ArgumentsOf(pid);
  if (!argv) return argv.error();
  id.argv = std::move(*argv);
  return id;
}

#else

namespace {

// More than any command line or stat line of a core.
constexpr size_t kProcFileLimit = size_t{1} << 20;

}  // namespace

Result<ProcessIdentity> IdentityOf(platform::ProcessId pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Result<std::string> stat = platform::ReadSmallFile(dir + "/stat", kProcFileLimit);
  if (!stat) return Ended(pid);
  // "pid (comm) state ppid pgrp ... starttime(22nd) ...": the name may hold spaces and
  // parentheses, so the fields are counted from the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return Error{"unreadable " + dir + "/stat"};
  char state = 0;
  int pgid = 0;
  unsigned long long start = 0;
  if (std::sscanf(stat->c_str() + close + 1,
                  " %c %*d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &pgid, &start) != 3) {
    return Error{"unreadable " + dir + "/stat"};
  }
  if (state == 'Z' || state == 'X') return Ended(pid);
  Result<std::string> cmdline = platform::ReadSmallFile(dir + "/cmdline", kProcFileLimit);
  if (!cmdline) return cmdline.error();
  ProcessIdentity id;
  id.start_time = start;
  id.pgid = pgid;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    id.argv.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  return id;
}

#endif

}  // namespace xray
