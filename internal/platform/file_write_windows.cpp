// Windows keeps no permission bits: every file made here takes the access rules its folder hands
// down (in the per-user folders: its user, SYSTEM and the administrators), so the modes that the
// interface takes are ignored, no "chmod" is made or fails, and KeepToOwner has nothing to take
// away. What POSIX refuses as a symbolic link is a linking reparse point here, opened itself
// (FILE_FLAG_OPEN_REPARSE_POINT) and looked at through its handle; a pipe or a device stands for
// a FIFO, which an open never waits on here.
#include <atomic>
#include <cerrno>

#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"
#include "internal/platform/win32_file.h"

// windows.h names Win32's ReplaceFileW so, which is not this one.
#undef ReplaceFile

namespace platform {
namespace {

using win32::Kind;

Error Refused(const std::string& path, std::string_view why) {
  return Error{"open " + path + ": " + std::string(why)};
}

// What is wrong with what `facts` describe as a file to append to, before its owner is looked
// at; "" when nothing is.
std::string_view UnfitKind(const win32::FileFacts& facts) {
  if (facts.kind == Kind::kLink) return "is a symbolic link";
  if (facts.kind != Kind::kFile) return "not a regular file";
  return "";
}

// What is wrong with the open `h` as a file to append to or to read back, or "" when nothing is.
Result<std::string_view> Unfit(HANDLE h, const std::string& path) {
  win32::FileFacts facts;
  if (!win32::LookAt(h, &facts)) return win32::Win32Error("stat", path, ::GetLastError());
  if (std::string_view why = UnfitKind(facts); !why.empty()) return why;
  bool own = false;
  if (!win32::IsOwnFile(h, &own)) return win32::Win32Error("stat", path, ::GetLastError());
  if (!own) return std::string_view("owned by another user");
  // A second name of one of our own files, made by someone who may write where the first name
  // is not theirs to write.
  if (facts.links > 1) return std::string_view("has more than one link");
  return std::string_view();
}

// The system's text for an open that failed does not say what is in the way (a folder that may
// not be written to is "Permission denied"); a look at it does.
Error OpenError(const std::string& path, DWORD err) {
  const Fd seen(win32::FromNative(
      win32::OpenPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT)));
  win32::FileFacts facts;
  if (seen.valid() && win32::LookAt(win32::Native(seen.get()), &facts)) {
    if (std::string_view why = UnfitKind(facts); !why.empty()) return Refused(path, why);
  }
  return win32::Win32Error("open", path, err);
}

// `h` as just opened (GetLastError() still says why when it failed), handed out only when it is
// a fit file.
Result<Fd> Checked(HANDLE h, const std::string& path) {
  if (h == INVALID_HANDLE_VALUE) return OpenError(path, ::GetLastError());
  Fd fd(win32::FromNative(h));
  Result<std::string_view> why = Unfit(h, path);
  if (!why) return why.error();
  if (!why->empty()) return Refused(path, *why);
  return fd;
}

// Removes the file open as `file`, which was created here.
void Discard(const Fd& file) { (void)win32::RemoveOpen(win32::Native(file.get())); }

Result<void> WriteParts(const Fd& file, const std::string& path, const Producer& produce) {
  return produce([&](std::string_view part) -> Result<void> {
    if (int err = WriteAll(file.get(), part); err != 0) return SysError("write", path, err);
    return {};
  });
}

}  // namespace

Result<Fd> OpenForAppend(const std::string& path, FileMode) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as with O_APPEND.
  return Checked(
      win32::OpenPath(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                      OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT),
      path);
}

Result<Fd> OpenForReading(const std::string& path) {
  return Checked(win32::OpenPath(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT),
                 path);
}

std::string TempPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t name = path.find_last_of("/\\") + 1;  // 0 without a separator
  return path.substr(0, name) + "." + path.substr(name) + ".tmp-" +
         std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

Result<void> ReplaceFile(const std::string& path, const Producer& produce,
                         const ReplaceOptions& options) {
  const std::string tmp = options.temp_path.empty() ? TempPathBeside(path) : options.temp_path;
  if (!options.temp_path.empty()) ::DeleteFileW(win32::Wide(tmp).c_str());
  // Renamed into place through this very handle, and removed through it on failure, so that what
  // moves or goes is always the file written here.
  const Fd fd(win32::FromNative(
      win32::OpenPath(tmp, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT)));
  if (!fd.valid()) return win32::Win32Error("open", path, ::GetLastError());
  const HANDLE h = win32::Native(fd.get());
  Result<void> done = WriteParts(fd, path, produce);
  if (done && options.sync && !::FlushFileBuffers(h)) {
    done = win32::Win32Error("sync", path, ::GetLastError());
  }
  if (done) done = win32::RenameReplacing(h, path, "rename", path);
  if (!done) Discard(fd);
  return done;
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit, Follow follow) {
  const HANDLE h = win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING,
                                   follow == Follow::kNothing ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (follow != Follow::kNothing) return win32::Win32Error("open", path, err);
    return OpenError(path, err);
  }
  const Fd fd(win32::FromNative(h));
  win32::FileFacts facts;
  if (!win32::LookAt(h, &facts)) return win32::Win32Error("stat", path, ::GetLastError());
  // A folder in the words read(2) has for it, as readers of this function see it elsewhere.
  if (facts.kind == Kind::kFolder) return SysError("read", path, EISDIR);
  const bool pipe = follow == Follow::kAnything && facts.kind == Kind::kPipe;
  if (facts.kind != Kind::kFile && !pipe) return Refused(path, UnfitKind(facts));
  return ReadUpTo(fd.get(), path, limit);
}

Result<bool> CreateNewFile(const std::string& path, const Producer& produce, FileMode) {
  const Fd fd(win32::FromNative(
      win32::OpenPath(path, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT)));
  if (!fd.valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    // What Windows answers for some entries that stand there (a folder, a file being removed).
    if (err == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return false;
    }
    return win32::Win32Error("open", path, err);
  }
  if (Result<void> done = WriteParts(fd, path, produce); !done) {
    Discard(fd);
    return done.error();
  }
  return true;
}

std::optional<uint64_t> KeepToOwner(const Fd& file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(win32::Native(file.get()), &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace platform
