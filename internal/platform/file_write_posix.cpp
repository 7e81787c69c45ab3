#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"

namespace platform {
namespace {

Error Refused(const std::string& path, std::string_view why) {
  return Error{"open " + path + ": " + std::string(why)};
}

// What is wrong with `st` as a file to append to, or "" when nothing is.
std::string_view Unfit(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  // A second name of one of our own files, made by someone who may write where the first name
  // is not theirs to write (a shared folder without hard-link protection).
  if (st.st_nlink > 1) return "has more than one link";
  return "";
}

// The system's texts for a refused link or a FIFO without a reader ("Too many levels of symbolic
// links", "No such device or address") do not say what is in the way; a look at it does.
Error OpenError(const std::string& path, int err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))) {
    return Refused(path, Unfit(st));
  }
  return SysError("open", path, err);
}

// `fd` as just opened (errno still says why when it failed), handed out only when it is a fit
// file, in blocking mode.
Result<Fd> Checked(Fd fd, const std::string& path) {
  if (!fd.valid()) return OpenError(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (std::string_view why = Unfit(st); !why.empty()) return Refused(path, why);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SysError("fcntl", path, errno);
  }
  return fd;
}

}  // namespace

Result<Fd> OpenForAppend(const std::string& path, mode_t mode) {
  // O_NONBLOCK: an open of a FIFO would otherwise wait for a reader, for ever.
  return Checked(
      Fd(OpenCloexec(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode)),
      path);
}

Result<Fd> OpenForReading(const std::string& path) {
  // O_NONBLOCK: an open of a FIFO would otherwise wait for a writer, for ever.
  return Checked(Fd(OpenCloexec(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)),
                 path);
}

std::string TempPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t name = path.rfind('/') + 1;  // 0 without a slash
  return path.substr(0, name) + "." + path.substr(name) + ".tmp-" + std::to_string(::getpid()) +
         "-" + std::to_string(counter++);
}

Result<void> ReplaceFile(const std::string& path, const Producer& produce,
                         const ReplaceOptions& options) {
  const std::string tmp = options.temp_path.empty() ? TempPathBeside(path) : options.temp_path;
  if (!options.temp_path.empty()) ::unlink(tmp.c_str());
  Fd fd(OpenCloexec(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd.valid()) return SysError("open", path, errno);
  Result<void> done = produce([&](std::string_view part) -> Result<void> {
    if (int err = WriteAll(fd.get(), part); err != 0) return SysError("write", path, err);
    return {};
  });
  if (done && ::fchmod(fd.get(), options.mode) != 0) done = SysError("chmod", path, errno);
  if (done && options.sync && ::fsync(fd.get()) != 0) done = SysError("sync", path, errno);
  fd.reset();  // the file is complete, or goes
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = SysError("rename", path, errno);
  if (!done) ::unlink(tmp.c_str());
  return done;
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit, Follow follow) {
  int flags = O_RDONLY | O_NOCTTY;
  if (follow == Follow::kNothing) flags |= O_NOFOLLOW;
  // An open of a FIFO would otherwise wait for a writer, for ever.
  if (follow != Follow::kAnything) flags |= O_NONBLOCK;
  Fd fd(OpenCloexec(path.c_str(), flags));
  if (!fd.valid() && follow != Follow::kNothing) return SysError("open", path, errno);
  if (!fd.valid()) return OpenError(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  // A folder in the words read(2) has for it, as readers of this function have always seen.
  if (S_ISDIR(st.st_mode)) return SysError("read", path, EISDIR);
  const bool pipe = follow == Follow::kAnything && S_ISFIFO(st.st_mode);
  if (!S_ISREG(st.st_mode) && !pipe) return Refused(path, "not a regular file");
  return ReadUpTo(fd.get(), path, limit);
}

Result<bool> CreateNewFile(const std::string& path, const Producer& produce, mode_t mode) {
  Fd fd(OpenCloexec(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid() && errno == EEXIST) return false;
  if (!fd.valid()) return SysError("open", path, errno);
  Result<void> done = produce([&](std::string_view part) -> Result<void> {
    if (int err = WriteAll(fd.get(), part); err != 0) return SysError("write", path, err);
    return {};
  });
  if (done && ::fchmod(fd.get(), mode) != 0) done = SysError("chmod", path, errno);
  if (!done) {
    ::unlink(path.c_str());
    return done.error();
  }
  return true;
}

std::optional<uint64_t> KeepToOwner(const Fd& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 077) != 0) (void)::fchmod(file.get(), st.st_mode & 0700);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace platform
