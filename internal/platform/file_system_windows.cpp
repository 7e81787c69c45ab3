// Paths are taken with '/' or '\' between their names; RealPath answers in the system's own
// spelling, with '\': "C:\dir\file", "\\server\share\file". A link is a linking reparse point
// (a symbolic link, a junction).
#include <cerrno>
#include <string_view>

#include "internal/platform/file_system.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"
#include "internal/platform/win32_file.h"

namespace platform {
namespace {

using win32::Kind;

// The file or folder at the end of `path`'s links, opened for `access`.
Fd OpenFollowing(const std::string& path, DWORD access = FILE_READ_ATTRIBUTES) {
  return Fd(win32::FromNative(win32::OpenPath(path, access, OPEN_EXISTING)));
}

bool LookFollowing(const std::string& path, win32::FileFacts* facts) {
  const Fd fd = OpenFollowing(path);
  return fd.valid() && win32::LookAt(win32::Native(fd.get()), facts);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Whether `path` names its place without a working folder: "C:\...", "\\server\...", "\...".
bool IsRooted(std::string_view path) {
  return (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == ':');
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The zone that a Zone.Identifier stream names, or -1: an INI text whose [ZoneTransfer] section
// has "ZoneId=<n>", as browsers write it, in ANSI; some tools write UTF-16 with its mark.
int ZoneOf(std::string text) {
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    std::wstring wide((text.size() - 2) / 2, L'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[2 + 2 * i]) |
                                     (static_cast<unsigned char>(text[3 + 2 * i]) << 8));
    }
    text = win32::Narrow(wide);
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    text.erase(0, 3);
  }
  bool in_section = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = Trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("[")) {
      in_section = EqualNoCase(line, "[ZoneTransfer]");
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == std::string_view::npos ||
        !EqualNoCase(Trimmed(line.substr(0, eq)), "ZoneId")) {
      continue;
    }
    const std::string_view value = Trimmed(line.substr(eq + 1));
    if (value.empty() || value.size() > 9) return -1;
    int zone = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return -1;
      zone = zone * 10 + (c - '0');
    }
    return zone;
  }
  return -1;
}

// More than a Zone.Identifier stream ever holds: a few lines, with two addresses.
constexpr size_t kMaxZoneIdentifier = size_t{64} * 1024;

// The zones whose files Windows does not run unasked: the Internet (3) and restricted sites (4).
constexpr int kInternetZone = 3;
constexpr int kRestrictedZone = 4;

// The endings of what CreateProcessW starts: programs, and batch files (through cmd.exe).
// PATHEXT lists more (.vbs, .js...), which need a host of their own that CreateProcessW does not
// pick.
constexpr std::string_view kRunnable[] = {".exe", ".com", ".bat", ".cmd"};

}  // namespace

bool PathExists(const std::string& path) {
  // GetFileAttributesW looks at a final link itself.
  return ::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES ||
         ::GetLastError() == ERROR_SHARING_VIOLATION;  // held by another process: it stands
}

bool PathMissing(const std::string& path) {
  if (::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool PathResolves(const std::string& path) { return OpenFollowing(path).valid(); }

bool IsDirectory(const std::string& path) {
  win32::FileFacts facts;
  return LookFollowing(path, &facts) && facts.kind == Kind::kFolder;
}

// Windows keeps no execute bit: a program runs when its user may read and execute the file,
// which is what an open for both asks of the file's rules (of a folder: that it may be listed
// and passed through).
bool MayExecute(const std::string& path) {
  return OpenFollowing(path, FILE_READ_DATA | FILE_EXECUTE).valid();
}

bool IsExecutableFile(const std::string& path) {
  bool runnable = false;
  for (std::string_view ending : kRunnable) {
    runnable = runnable ||
               (path.size() > ending.size() &&
                EqualNoCase(std::string_view(path).substr(path.size() - ending.size()), ending));
  }
  win32::FileFacts facts;
  return runnable && LookFollowing(path, &facts) && facts.kind == Kind::kFile && MayExecute(path);
}

// The Mark of the Web: the stream that browsers and mail programs add to what they download,
// and that SmartScreen and the Attachment Manager read before such a file may run.
bool IsQuarantined(const std::string& path) {
  const Fd stream = OpenFollowing(path + ":Zone.Identifier", GENERIC_READ);
  if (!stream.valid()) return false;
  Result<std::string> text = ReadUpTo(stream.get(), path, kMaxZoneIdentifier);
  if (!text) return false;
  const int zone = ZoneOf(*text);
  return zone == kInternetZone || zone == kRestrictedZone;
}

std::string RealPath(const std::string& path) {
  const Fd fd = OpenFollowing(path);
  if (!fd.valid()) return path;
  const HANDLE h = win32::Native(fd.get());
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, kFlags);
  if (n == 0) return path;
  std::wstring final(n, L'\0');
  const DWORD got = ::GetFinalPathNameByHandleW(h, final.data(), n, kFlags);
  if (got == 0 || got >= n) return path;
  final.resize(got);
  // The system answers "\\?\C:\dir" and "\\?\UNC\server\share\dir".
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final.replace(0, 8, L"\\\\");
  } else if (final.starts_with(L"\\\\?\\")) {
    final.erase(0, 4);
  }
  return win32::Narrow(final);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) return names;
  std::wstring pattern = win32::Wide(dir);
  if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = win32::Narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  return names;
}

Result<void> RemoveFile(const std::string& path) {
  // With the right to clear the read-only attribute where the file grants it; where not, the
  // system's own removal of read-only files (POSIX semantics) may still do.
  constexpr DWORD kRemove = DELETE | FILE_READ_ATTRIBUTES;
  HANDLE h = win32::OpenPath(path, kRemove | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = win32::OpenPath(path, kRemove, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  }
  if (h == INVALID_HANDLE_VALUE) return win32::Win32Error("remove", path, ::GetLastError());
  const Fd fd(win32::FromNative(h));
  win32::FileFacts facts;
  if (win32::LookAt(h, &facts) && facts.kind == Kind::kFolder) {
    return SysError("remove", path, EISDIR);
  }
  if (!win32::RemoveOpen(h)) return win32::Win32Error("remove", path, ::GetLastError());
  return {};
}

Result<void> RenamePath(const std::string& from, const std::string& to) {
  return win32::RenameReplacing(from, to, "rename", from);
}

bool RemoveEmptyDir(const std::string& dir) {
  const Fd fd(win32::FromNative(win32::OpenPath(dir, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                                FILE_FLAG_OPEN_REPARSE_POINT)));
  win32::FileFacts facts;
  // A folder only, not a link to one; the system removes none that holds anything.
  return fd.valid() && win32::LookAt(win32::Native(fd.get()), &facts) &&
         facts.kind == Kind::kFolder && win32::RemoveOpen(win32::Native(fd.get()));
}

// Windows makes symbolic links for administrators, and for everyone once Developer Mode is on;
// a caller may copy the file instead.
Result<void> ReplaceWithSymlink(const std::string& target, const std::string& link) {
  const std::string tmp = TempPathBeside(link);
  // A relative target is found from the link's folder, and read by the system with '\' only.
  std::string seen = target;
  if (!IsRooted(target)) seen = link.substr(0, link.find_last_of("/\\") + 1) + target;
  std::wstring wide_target = win32::Wide(target);
  for (wchar_t& c : wide_target) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring wide_tmp = win32::Wide(tmp);
  DWORD flags = IsDirectory(seen) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  BOOL made = ::CreateSymbolicLinkW(wide_tmp.c_str(), wide_target.c_str(),
                                    flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Windows 10 before 1703 knows no unprivileged links, nor the flag.
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    made = ::CreateSymbolicLinkW(wide_tmp.c_str(), wide_target.c_str(), flags);
  }
  if (!made) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_PRIVILEGE_NOT_HELD) {
      return Error{"link " + tmp +
                   ": this user may not make symbolic links (Windows lets administrators make "
                   "them, and everyone once Developer Mode is on)"};
    }
    return win32::Win32Error("link", tmp, err);
  }
  if (Result<void> moved = win32::RenameReplacing(tmp, link, "rename to", link); !moved) {
    (void)RemoveFile(tmp);
    return moved;
  }
  return {};
}

Result<void> ReadInParts(const std::string& path, const Emit& emit) {
  const Fd in = OpenFollowing(path, GENERIC_READ);
  if (!in.valid()) return win32::Win32Error("open", path, ::GetLastError());
  win32::FileFacts facts;
  if (win32::LookAt(win32::Native(in.get()), &facts) && facts.kind == Kind::kFolder) {
    return SysError("read", path, EISDIR);
  }
  return EmitAll(in.get(), path, emit);
}

Result<std::string> ReadTail(const std::string& path, size_t max) {
  Result<Fd> fd = OpenForReading(path);
  if (!fd) return fd.error();
  const HANDLE h = win32::Native(fd->get());
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) return win32::Win32Error("stat", path, ::GetLastError());
  const uint64_t end = static_cast<uint64_t>(size.QuadPart);
  LARGE_INTEGER from;
  from.QuadPart = static_cast<LONGLONG>(end > max ? end - max : 0);
  if (!::SetFilePointerEx(h, from, nullptr, FILE_BEGIN)) {
    return win32::Win32Error("seek", path, ::GetLastError());
  }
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
