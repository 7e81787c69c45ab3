#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/platform/identity.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

Error Ended(ProcessId pid) { return Error{"process " + std::to_string(pid) + " has ended"}; }

// The arguments of `pid` from KERN_PROCARGS2: argc, the executable's path, NULs, then argv.
Result<std::vector<std::string>> ArgumentsOf(ProcessId pid) {
  int argmax = 0;
  size_t size = sizeof argmax;
  int argmax_mib[] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) {
    return SysError("sysctl", "kern.argmax", errno);
  }
  std::string buf(static_cast<size_t>(argmax), '\0');
  size = buf.size();
  int mib[] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
    return SysError("sysctl", "kern.procargs2", errno);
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

Result<ProcessIdentity> IdentityOf(ProcessId pid) {
  proc_bsdinfo info;
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return Ended(pid);
  }
  if (info.pbi_status == SZOMB) return Ended(pid);
  ProcessIdentity id;
  id.start_time = info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec;
  id.group = static_cast<ProcessId>(info.pbi_pgid);
  Result<std::vector<std::string>> argv = ArgumentsOf(pid);
  if (!argv) return argv.error();
  id.argv = std::move(*argv);
  return id;
}

}  // namespace platform
