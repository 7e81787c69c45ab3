#include "internal/register/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__) && __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#elif defined(__APPLE__)
// The cross-compiler's set of macOS headers lacks this one; libSystem has the function.
extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size,
                            uint32_t position, int options);
#endif

#include <cerrno>
#include <cstdint>

#include "internal/platform/fd.h"
#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"

namespace registration {

namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The installer's files are synced: a crash must not leave a registration naming an empty file.
sys::ReplaceOptions Synced(mode_t mode) {
  sys::ReplaceOptions options;
  options.mode = mode;
  options.sync = true;
  return options;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return sys::WriteFileAtomically(path, data, Synced(mode));
}

Result<void> CopyFileAtomic(const std::string& from, const std::string& to, mode_t mode) {
  const sys::Fd in(sys::OpenCloexec(from.c_str(), O_RDONLY));
  if (!in.valid()) return sys::SysError("open", from, errno);
  const sys::Producer copy = [&](const sys::Emit& emit) -> Result<void> {
    char buf[65536];
    for (;;) {
      ssize_t n = sys::ReadRetry(in.get(), buf, sizeof buf);
      if (n < 0) return sys::SysError("read", from, errno);
      if (n == 0) return {};
      if (Result<void> r = emit(std::string_view(buf, static_cast<size_t>(n))); !r) return r;
    }
  };
  return sys::ReplaceFile(to, copy, Synced(mode));
}

Result<void> SymlinkAtomic(const std::string& target, const std::string& link) {
  const std::string tmp = sys::TempPathBeside(link);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return sys::SysError("link", tmp, errno);
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sys::SysError("rename to", link, err);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool Quarantined(const std::string& path) {
#if defined(__APPLE__)
  return ::getxattr(path.c_str(), "com.apple.quarantine", nullptr, 0, 0, 0) >= 0;
#else
  (void)path;
  return false;
#endif
}

Result<std::vector<std::string>> LastLines(const std::string& path, size_t count) {
  constexpr off_t kTail = off_t{64} * 1024;
  Result<sys::Fd> fd = sys::OpenForReading(path);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return sys::SysError("stat", path, errno);
  off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  if (::lseek(fd->get(), from, SEEK_SET) < 0) return sys::SysError("seek", path, errno);
  // No more than the tail, also of a file that a host goes on appending to.
  std::string text(static_cast<size_t>(kTail), '\0');
  size_t got = 0;
  for (ssize_t n;
       got < text.size() && (n = sys::ReadRetry(fd->get(), &text[got], text.size() - got)) != 0;) {
    if (n < 0) return sys::SysError("read", path, errno);
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t end = text.size();
  while (lines.size() < count && end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    lines.insert(lines.begin(), text.substr(start, end - start));
    if (nl == std::string::npos) break;
    end = nl;
  }
  return lines;
}

std::vector<std::string> RemoveEmptyDirs(const std::string& dir, const std::string& stop) {
  std::vector<std::string> removed;
  std::string prefix = stop == "/" ? stop : stop + "/";
  for (std::string d = dir; d != stop && d.starts_with(prefix); d = Parent(d)) {
    if (::rmdir(d.c_str()) != 0) break;
    removed.push_back(d);
  }
  return removed;
}

}  // namespace registration
