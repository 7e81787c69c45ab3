#include <aclapi.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "internal/platform/sys.h"
#include "internal/platform/win32_file.h"

namespace platform::win32 {
namespace {

// The information classes of Windows 10 1607 and later, which MinGW's headers leave out for
// _WIN32_WINNT 0x0A00.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplace = 0x1;          // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosix = 0x2;            // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr DWORD kRenameIgnoreReadOnly = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
constexpr DWORD kDispositionDelete = 0x1;      // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;       // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// How long a rename is tried again while another process holds a name without
// FILE_SHARE_DELETE, and how long it waits between tries.
constexpr auto kRenameRetryBound = std::chrono::seconds(1);
constexpr auto kRenameRetryPause = std::chrono::milliseconds(10);

// What the system answers to an information class or flag it does not have: Windows before 1809,
// FAT and network volumes, wine.
bool Unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_INVALID_FUNCTION;
}

// The process's user and whether it is one of the administrators, read once: a token's user and
// groups never change.
struct ThisUser {
  std::vector<BYTE> sid;  // empty when the token could not be read
  bool administrator = false;
};

const ThisUser& Me() {
  static const ThisUser me = [] {
    ThisUser u;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return u;
    // The token's information of one class, whole.
    auto read = [token](TOKEN_INFORMATION_CLASS what) {
      DWORD size = 0;
      (void)::GetTokenInformation(token, what, nullptr, 0, &size);
      std::vector<BYTE> data(size);
      if (size == 0 || !::GetTokenInformation(token, what, data.data(), size, &size)) data.clear();
      return data;
    };
    if (std::vector<BYTE> user = read(TokenUser); !user.empty()) {
      PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
      const BYTE* bytes = static_cast<const BYTE*>(sid);
      u.sid.assign(bytes, bytes + ::GetLengthSid(sid));
    }
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    std::vector<BYTE> groups = read(TokenGroups);
    if (!groups.empty() &&
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
      const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
      // Enabled in an elevated token, for denial only in the filtered one of the same user.
      for (DWORD i = 0; i < list->GroupCount; ++i) {
        if (::EqualSid(list->Groups[i].Sid, admins)) u.administrator = true;
      }
    }
    ::CloseHandle(token);
    return u;
  }();
  return me;
}

bool IsAdministrators(PSID sid) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         ::EqualSid(sid, admins);
}

std::wstring FullPath(std::string_view path) {
  std::wstring wide = Wide(path);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return wide;
  full.resize(got);
  return full;
}

// One rename of the open `from` to the full path `to`: ERROR_SUCCESS or why not.
DWORD RenameOnce(HANDLE from, const std::wstring& to) {
  // FILE_RENAME_INFO with room for the name and its terminating NUL, which the system reads.
  const size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
  info->Flags = kRenameReplace | kRenamePosix | kRenameIgnoreReadOnly;
  const DWORD size = static_cast<DWORD>(buffer.size());
  if (::SetFileInformationByHandle(from, kFileRenameInfoEx, info, size)) return ERROR_SUCCESS;
  if (const DWORD err = ::GetLastError(); !Unsupported(err)) return err;
  // What MoveFileExW(MOVEFILE_REPLACE_EXISTING) does within a volume.
  info->Flags = 0;
  info->ReplaceIfExists = TRUE;
  if (::SetFileInformationByHandle(from, FileRenameInfo, info, size)) return ERROR_SUCCESS;
  return ::GetLastError();
}

// `attempt` (ERROR_SUCCESS or why not) until it succeeds, fails for good or the bound is over.
Result<void> Retried(const std::function<DWORD()>& attempt, std::string_view to,
                     std::string_view op, std::string_view named) {
  const auto deadline = std::chrono::steady_clock::now() + kRenameRetryBound;
  for (;;) {
    const DWORD err = attempt();
    if (err == ERROR_SUCCESS) return {};
    // Windows answers a rename over a folder as it answers one it may not make.
    const DWORD at_to = ::GetFileAttributesW(Wide(to).c_str());
    if ((err == ERROR_ACCESS_DENIED || err == ERROR_ALREADY_EXISTS) &&
        at_to != INVALID_FILE_ATTRIBUTES && (at_to & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return SysError(op, named, EISDIR);
    }
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) ||
        std::chrono::steady_clock::now() >= deadline) {
      return Win32Error(op, named, err);
    }
    std::this_thread::sleep_for(kRenameRetryPause);
  }
}

}  // namespace

HANDLE OpenPath(std::string_view path, DWORD access, DWORD disposition, DWORD flags) {
  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  return ::CreateFileW(Wide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &no_inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags,
                       nullptr);
}

bool LookAt(HANDLE h, FileFacts* facts) {
  *facts = FileFacts{};
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return false;
  if (type == FILE_TYPE_PIPE) facts->kind = Kind::kPipe;
  if (type != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  facts->links = info.nNumberOfLinks;
  facts->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts->kind =
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kFile;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) facts->kind = Kind::kLink;
  }
  return true;
}

bool IsOwnFile(HANDLE h, bool* own) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS && !Unsupported(err)) {
    ::SetLastError(err);
    return false;
  }
  const ThisUser& me = Me();
  *own = owner == nullptr ||
         (!me.sid.empty() && ::EqualSid(owner, const_cast<BYTE*>(me.sid.data()))) ||
         (me.administrator && IsAdministrators(owner));
  if (sd != nullptr) ::LocalFree(sd);
  return true;
}

bool RemoveOpen(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{kDispositionDelete | kDispositionPosix |
                                 kDispositionIgnoreReadOnly};
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) return true;
  if (!Unsupported(::GetLastError())) return false;
  FILE_DISPOSITION_INFO remove{TRUE};
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove)) return true;
  // A read-only file is removed once it is not read-only any more; it stays so when it cannot be.
  const DWORD refused = ::GetLastError();
  FILE_BASIC_INFO basic;
  if (refused != ERROR_ACCESS_DENIED ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    ::SetLastError(refused);
    return false;
  }
  FILE_BASIC_INFO writable = basic;
  writable.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) return false;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove)) return true;
  const DWORD err = ::GetLastError();
  (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  ::SetLastError(err);
  return false;
}

Result<void> RenameReplacing(HANDLE from, std::string_view to, std::string_view op,
                             std::string_view named) {
  const std::wstring full = FullPath(to);
  return Retried([&] { return RenameOnce(from, full); }, to, op, named);
}

Result<void> RenameReplacing(std::string_view from, std::string_view to, std::string_view op,
                             std::string_view named) {
  const std::wstring full = FullPath(to);
  return Retried(
      [&] {
        HANDLE h =
            OpenPath(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
        const DWORD err = RenameOnce(h, full);
        ::CloseHandle(h);
        return err;
      },
      to, op, named);
}

}  // namespace platform::win32
