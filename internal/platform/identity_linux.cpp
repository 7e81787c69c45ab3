#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal/platform/file_write.h"
#include "internal/platform/identity.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

Error Ended(ProcessId pid) { return Error{"process " + std::to_string(pid) + " has ended"}; }

// More than any command line or stat line of a core.
constexpr size_t kProcFileLimit = size_t{1} << 20;

}  // namespace

Result<ProcessIdentity> IdentityOf(ProcessId pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Result<std::string> stat = ReadSmallFile(dir + "/stat", kProcFileLimit);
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
  Result<std::string> cmdline = ReadSmallFile(dir + "/cmdline", kProcFileLimit);
  if (!cmdline) return cmdline.error();
  ProcessIdentity id;
  id.start_time = start;
  id.group = pgid;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    id.argv.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  return id;
}

}  // namespace platform
