#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/platform/file_system.h"
#include "internal/platform/sys.h"

namespace platform {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool PathMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool PathResolves(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MayExecute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && MayExecute(path);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Result<void> RenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  return {};
}

bool RemoveEmptyDir(const std::string& dir) { return ::rmdir(dir.c_str()) == 0; }

Result<void> ReplaceWithSymlink(const std::string& target, const std::string& link) {
  const std::string tmp = TempPathBeside(link);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return SysError("link", tmp, errno);
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename to", link, err);
  }
  return {};
}

Result<void> ReadInParts(const std::string& path, const Emit& emit) {
  const Fd in(OpenCloexec(path.c_str(), O_RDONLY));
  if (!in.valid()) return SysError("open", path, errno);
  return EmitAll(in.get(), path, emit);
}

Result<std::string> ReadTail(const std::string& path, size_t max) {
  Result<Fd> fd = OpenForReading(path);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return SysError("stat", path, errno);
  const off_t tail = static_cast<off_t>(max);
  const off_t from = st.st_size > tail ? st.st_size - tail : 0;
  if (::lseek(fd->get(), from, SEEK_SET) < 0) return SysError("seek", path, errno);
  std::string text(max, '\0');
  size_t got = 0;
  for (ByteCount n;
       got < text.size() && (n = ReadRetry(fd->get(), &text[got], text.size() - got)) != 0;) {
    if (n < 0) return SysError("read", path, errno);
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace platform
