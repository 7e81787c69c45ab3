// What only Windows has to show of the files this program writes and reads back: reparse points
// in place of symbolic links, pipes and devices in place of FIFOs, owners by SID, handles that are
// not inherited, and replacements that a reader without FILE_SHARE_DELETE holds up.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/file_lock.h"
#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"
#include "internal/platform/win32.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

using win32::Wide;

// Makes `link` a junction to the folder `target`, as mklink /J does: no privilege needed.
bool MakeJunction(const std::string& link, const std::string& target) {
  wchar_t full[MAX_PATH];
  if (::GetFullPathNameW(Wide(target).c_str(), MAX_PATH, full, nullptr) == 0) return false;
  const std::wstring substitute = L"\\??\\" + std::wstring(full);
  const std::wstring print = full;
  if (!::CreateDirectoryW(Wide(link).c_str(), nullptr)) return false;
  // REPARSE_DATA_BUFFER's MountPointReparseBuffer: both names, each with its NUL.
  struct {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[2 * MAX_PATH + 8];
  } buffer{};
  const WORD substitute_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = substitute_bytes;
  buffer.print_offset = static_cast<WORD>(substitute_bytes + sizeof(wchar_t));
  buffer.print_length = print_bytes;
  std::memcpy(buffer.names, substitute.c_str(), substitute_bytes + sizeof(wchar_t));
  std::memcpy(buffer.names + substitute.size() + 1, print.c_str(), print_bytes + sizeof(wchar_t));
  buffer.data_length = static_cast<WORD>(8 + substitute_bytes + print_bytes + 2 * sizeof(wchar_t));
  const HANDLE h =
      ::CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &buffer, 8u + buffer.data_length,
                                      nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  return made != FALSE;
}

// Makes `link` a symbolic link to the file `target`; false where this user may not (Developer
// Mode off, not elevated).
bool MakeFileSymlink(const std::string& link, const std::string& target) {
  return ::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != FALSE;
}

bool Inheritable(Handle h) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

class FileWriteWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { toolkit::WriteFile(target_, "target text"); }

  toolkit::TempDir tmp_;
  const std::string target_ = tmp_ / "target";
  const std::string path_ = tmp_ / "file";
};

TEST_F(FileWriteWindowsTest, NoHandleIsInherited) {
  struct Case {
    const char* name;
    std::function<Fd()> open;
  } cases[] = {
      {"OpenForAppend", [&] { return std::move(*OpenForAppend(path_, 0600)); }},
      {"OpenForReading", [&] { return std::move(*OpenForReading(target_)); }},
      {"CreateLockFile", [&] { return CreateLockFile(tmp_ / "new.lock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd fd = c.open();
    ASSERT_TRUE(fd.valid());
    EXPECT_FALSE(Inheritable(fd.get()));
  }
}

// A junction (which anyone may make) and a symbolic link (where this user may make one) stand
// where POSIX has symbolic links: never opened through, never written through, and replaced or
// removed themselves.
TEST_F(FileWriteWindowsTest, ReparsePointsAreRefusedNotUnderWine) {
  if (toolkit::UnderWine()) GTEST_SKIP() << "wine makes no reparse points";
  const std::string folder = tmp_ / "folder";
  toolkit::MakeDirs(folder);
  toolkit::WriteFile(folder + "/inner", "inner text");
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string followed;       // ReadSmallFile with links followed
    std::string replace_error;  // of WriteFileAtomically; empty: the link itself is replaced
  } cases[] = {
      {"junction to a folder", [&] { return MakeJunction(path_, folder); },
       "read " + path_ + ": Is a directory", "rename " + path_ + ": Is a directory"},
      {"symbolic link to a file", [&] { return MakeFileSymlink(path_, target_); }, "target text",
       ""},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) continue;  // a symbolic link this user may not make
    ++made;
    const std::string refused = "open " + path_ + ": is a symbolic link";
    Result<Fd> append = OpenForAppend(path_, 0600);
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().text, refused);
    Result<Fd> read = OpenForReading(path_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, refused);
    Result<std::string> small = ReadSmallFile(path_, 64);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text, refused);
    Result<FileLock> lock =
        FileLock::Acquire(path_, std::chrono::milliseconds(0), [] { return true; });
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text, refused);
    Result<bool> created = CreateNewFile(path_, "x", 0600);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_FALSE(*created);
    EXPECT_FALSE(CreateLockFile(path_).valid());

    Result<std::string> followed = ReadSmallFile(path_, 64, Follow::kLinks);
    EXPECT_EQ(followed ? *followed : followed.error().text, c.followed);

    Result<void> replaced = WriteFileAtomically(path_, "new", 0600);
    EXPECT_EQ(replaced ? "" : replaced.error().text, c.replace_error);
    EXPECT_EQ(toolkit::ReadFile(target_), "target text") << "written through the link";
    if (!c.replace_error.empty()) {
      EXPECT_EQ(RealPath(path_ + "/inner"), RealPath(folder) + "\\inner");
      EXPECT_FALSE(RemoveEmptyDir(path_)) << "a link is no folder";
    }
    // The link goes (or the file that replaced it), not what it leads to.
    Result<void> removed = RemoveFile(path_);
    EXPECT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(toolkit::FileExists(path_));
    EXPECT_EQ(toolkit::ReadFile(folder + "/inner"), "inner text");
    EXPECT_EQ(toolkit::ReadFile(target_), "target text");
  }
  EXPECT_GE(made, 1) << "not even a junction could be made here";
}

// A server end of a named pipe that hands `text` to the one client that connects, then closes.
class PipeServer {
 public:
  explicit PipeServer(std::string text) {
    static std::atomic<int> count{0};
    name_ = "\\\\.\\pipe\\wexo-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(count++);
    pipe_ = ::CreateNamedPipeW(Wide(name_).c_str(), PIPE_ACCESS_OUTBOUND,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    thread_ = std::thread([this, text = std::move(text)] {
      if (::ConnectNamedPipe(pipe_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        DWORD written = 0;
        if (!stopping_ &&
            ::WriteFile(pipe_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
          ::FlushFileBuffers(pipe_);
        }
      }
      ::CloseHandle(pipe_);
    });
  }
  ~PipeServer() {
    // A server that no client reached waits in ConnectNamedPipe: one comes now.
    stopping_ = true;
    const HANDLE h =
        ::CreateFileW(Wide(name_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    thread_.join();
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& name() const { return name_; }
  bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }

 private:
  std::string name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A pipe or a device stands where POSIX has FIFOs: refused at once, a pipe read only when a
// person named it.
TEST_F(FileWriteWindowsTest, PipesAndDevicesAreNoRegularFiles) {
  const std::string refused = ": not a regular file";
  {
    Result<Fd> append = OpenForAppend("NUL", 0600);
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().text, "open NUL" + refused);
    Result<std::string> read = ReadSmallFile("NUL", 64, Follow::kAnything);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "open NUL" + refused);
  }
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string& pipe)> read;
    std::string result;  // the text read, or the error after "open <pipe>"
  } cases[] = {
      {"OpenForAppend",
       [](const std::string& pipe) -> Result<std::string> {
         Result<Fd> fd = OpenForAppend(pipe, 0600);
         if (!fd) return fd.error();
         return std::string("opened");
       },
       refused},
      {"ReadOwnFile", [](const std::string& pipe) { return ReadOwnFile(pipe, 64); }, refused},
      {"ReadSmallFile", [](const std::string& pipe) { return ReadSmallFile(pipe, 64); }, refused},
      {"ReadSmallFile, links followed",
       [](const std::string& pipe) { return ReadSmallFile(pipe, 64, Follow::kLinks); }, refused},
      {"ReadSmallFile of anything",
       [](const std::string& pipe) { return ReadSmallFile(pipe, 64, Follow::kAnything); }, "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipeServer server("old\n");
    ASSERT_TRUE(server.valid());
    Result<std::string> got = c.read(server.name());
    EXPECT_EQ(got ? *got : got.error().text,
              c.result == refused ? "open " + server.name() + refused : c.result);
  }
}

// What Go's os.Open does, as the core does when it reads its configuration: read sharing only.
HANDLE OpenWithoutShareDelete(const std::string& path) {
  return ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// A replacement waits for a reader that holds the file for a moment without FILE_SHARE_DELETE,
// and gives up on one that goes on holding it, leaving the old file as it was.
TEST_F(FileWriteWindowsTest, AReaderWithoutShareDeleteHoldsUpTheReplacement) {
  toolkit::WriteFile(path_, "old");
  ReplaceOptions options;
  options.temp_path = tmp_ / "file.part";
  {
    const HANDLE reader = OpenWithoutShareDelete(path_);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Holds the file a moment past the start of the replacement, well within its second.
    std::atomic<bool> over{false};
    std::thread closer([&] {
      while (!toolkit::FileExists(options.temp_path) && !over) std::this_thread::yield();
      if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::CloseHandle(reader);
    });
    Result<void> written = WriteFileAtomically(path_, "new", options);
    over = true;
    closer.join();
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(toolkit::ReadFile(path_), "new");
  }
  const HANDLE stays = OpenWithoutShareDelete(path_);
  ASSERT_NE(stays, INVALID_HANDLE_VALUE);
  Result<void> written = WriteFileAtomically(path_, "newer", options);
  ::CloseHandle(stays);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "rename " + path_ + ": Permission denied");
  EXPECT_EQ(toolkit::ReadFile(path_), "new");
  EXPECT_FALSE(toolkit::FileExists(options.temp_path));
}

// Turns a privilege of this process on, for the scope, when the process has it at all.
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(const wchar_t* name) {
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            &token_)) {
      return;
    }
    TOKEN_PRIVILEGES on{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (!::LookupPrivilegeValueW(nullptr, name, &on.Privileges[0].Luid)) return;
    DWORD size = sizeof old_;
    held_ = ::AdjustTokenPrivileges(token_, FALSE, &on, sizeof old_, &old_, &size) &&
            ::GetLastError() == ERROR_SUCCESS;
  }
  ~ScopedPrivilege() {
    if (held_) ::AdjustTokenPrivileges(token_, FALSE, &old_, 0, nullptr, nullptr);
    if (token_ != nullptr) ::CloseHandle(token_);
  }
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES old_{};
  bool held_ = false;
};

// Gives the file `path` to the owner `sid` ("S-1-5-18"...); false when it stays whose it was.
bool GiveTo(const std::string& path, const wchar_t* sid) {
  PSID owner = nullptr;
  if (!::ConvertStringSidToSidW(sid, &owner)) return false;
  std::wstring wide = Wide(path);
  const DWORD err = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            owner, nullptr, nullptr, nullptr);
  PSID now = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const bool given =
      err == ERROR_SUCCESS &&
      ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &now,
                              nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
      ::EqualSid(now, owner);
  if (sd != nullptr) ::LocalFree(sd);
  ::LocalFree(owner);
  return given;
}

bool IsAdministrator() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         ::CheckTokenMembership(nullptr, admins, &member) && member;
}

// Only an administrator (with the restore privilege) can give a file away; wine keeps no owner
// but the one of the Unix file.
TEST_F(FileWriteWindowsTest, AnotherUsersFileIsRefusedNotUnderWine) {
  if (toolkit::UnderWine()) GTEST_SKIP() << "wine keeps no owner but the Unix file's";
  const ScopedPrivilege restore(L"SeRestorePrivilege");
  if (!restore.held()) GTEST_SKIP() << "only an administrator can give a file away";
  struct Case {
    const char* name;
    const wchar_t* owner;
    bool refused;
  } cases[] = {
      {"SYSTEM's", L"S-1-5-18", true},
      {"the Administrators group's, to one of them", L"S-1-5-32-544", !IsAdministrator()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::WriteFile(path_, "theirs");
    ASSERT_TRUE(GiveTo(path_, c.owner));
    Result<Fd> append = OpenForAppend(path_, 0600);
    Result<std::string> own = ReadOwnFile(path_, 64);
    if (c.refused) {
      ASSERT_FALSE(append);
      EXPECT_EQ(append.error().text, "open " + path_ + ": owned by another user");
      ASSERT_FALSE(own);
      EXPECT_EQ(own.error().text, "open " + path_ + ": owned by another user");
    } else {
      EXPECT_TRUE(append) << append.error().text;
      EXPECT_TRUE(own) << own.error().text;
    }
    // Any owner's file is read when asked.
    Result<std::string> any = ReadSmallFile(path_, 64);
    ASSERT_TRUE(any) << any.error().text;
    EXPECT_EQ(*any, "theirs");
    ASSERT_TRUE(RemoveFile(path_));
  }
}

}  // namespace
}  // namespace platform
