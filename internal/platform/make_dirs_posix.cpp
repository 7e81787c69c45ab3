#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/make_dirs.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the one folder `path` with mode 0755. Returns 0, or the reason it is not a folder now.
int MakeDir(const std::string& path, Umask umask) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    if (umask == Umask::kApplies) return 0;
    return ::chmod(path.c_str(), 0755) == 0 ? 0 : errno;  // put back what the umask took
  }
  const int err = errno;
  if (IsDir(path)) return 0;
  return err == EEXIST ? ENOTDIR : err;
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, Umask umask) {
  // Up: from `dir` towards the root until a folder exists or can be made; `end` is the length
  // of that prefix of `dir`.
  size_t end = dir.size();
  for (;;) {
    const std::string prefix = dir.substr(0, end);
    const int err = MakeDir(prefix, umask);
    if (err == 0) break;
    const size_t slash = prefix.find_last_of('/');
    if (err != ENOENT || slash == std::string::npos || slash == 0) {
      return SysError("mkdir", prefix, err);
    }
    end = slash;
  }
  // Down: each missing folder below it.
  while (end < dir.size()) {
    end = dir.find('/', end + 1);
    if (end == std::string::npos) end = dir.size();
    const std::string prefix = dir.substr(0, end);
    if (int err = MakeDir(prefix, umask); err != 0) return SysError("mkdir", prefix, err);
  }
  return {};
}

}  // namespace platform
