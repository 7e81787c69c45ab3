#include "internal/xray/core_log.h"

#include <stdio.h>
#include <sys/stat.h>

#include "internal/platform/file_write.h"

namespace xray {
namespace {

// The log, narrowed to its owner when an older host made it readable for others: it may hold
// the destinations of the user's connections. Also tells the log's size.
Result<platform::Fd> OpenPrivate(const std::string& path, off_t* size) {
  Result<platform::Fd> log = platform::OpenForAppend(path, 0600);
  if (!log) return log;
  struct stat st;
  if (::fstat(log->get(), &st) != 0) return log;
  if ((st.st_mode & 077) != 0) (void)::fchmod(log->get(), st.st_mode & 0700);
  *size = st.st_size;
  return log;
}

}  // namespace

Result<platform::Fd> OpenCoreLog(const std::string& path) {
  off_t size = 0;
  Result<platform::Fd> log = OpenPrivate(path, &size);
  if (!log || size <= kCoreLogLimit) return log;
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return log;
  return OpenPrivate(path, &size);
}

}  // namespace xray
