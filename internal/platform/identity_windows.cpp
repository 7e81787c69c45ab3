// clang-format off
#include "internal/platform/win32.h"  // windows.h first: shellapi.h builds on it
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "internal/platform/child_table.h"
#include "internal/platform/identity.h"

namespace platform {
namespace {

Error Ended(ProcessId pid) { return Error{"process " + std::to_string(pid) + " has ended"}; }

// The process handle, closed with the object.
class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE h) : h_(h) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The command line of `process` as it was started, through NtQueryInformationProcess's
// ProcessCommandLineInformation (Windows 8.1 and later); false where it cannot be read (wine
// answers this for no process).
bool ReadCommandLine(HANDLE process, std::wstring* line) {
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  constexpr ULONG kProcessCommandLineInformation = 60;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  if (query == nullptr) return false;
  struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  std::vector<unsigned char> buf(sizeof(UnicodeString) + 1024);
  for (int round = 0; round < 3; ++round) {
    ULONG needed = 0;
    const LONG status = query(process, kProcessCommandLineInformation, buf.data(),
                              static_cast<ULONG>(buf.size()), &needed);
    if (status == kInfoLengthMismatch && needed > buf.size()) {
      buf.resize(needed);
      continue;
    }
    if (status < 0) return false;
    const auto* text = reinterpret_cast<const UnicodeString*>(buf.data());
    line->assign(text->Buffer, text->Length / sizeof(wchar_t));
    return true;
  }
  return false;
}

// The arguments of a command line, split as the C runtime splits its own.
std::vector<std::string> SplitCommandLine(const std::wstring& line) {
  std::vector<std::string> argv;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(line.c_str(), &count);
  if (args == nullptr) return argv;
  for (int i = 0; i < count; ++i) argv.push_back(win32::Narrow(args[i]));
  ::LocalFree(args);
  return argv;
}

// The volume and the number of the file at `path`, which tell it from every other file however
// the path is spelled (slashes, case, short names); false when it cannot be opened.
bool FileIdOf(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandle(h, info);
  ::CloseHandle(h);
  return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return FileIdOf(a, &x) && FileIdOf(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

bool StartedWith(const ProcessIdentity& identity, const std::vector<std::string>& argv) {
  if (!identity.image_only) return identity.argv == argv;
  return identity.argv.size() == 1 && !argv.empty() && SameFile(identity.argv[0], argv[0]);
}

Result<ProcessIdentity> IdentityOf(ProcessId pid) {
  const ProcessHandle process(win32::OpenToLookAt(pid, SYNCHRONIZE));
  // One that cannot be opened is gone or may not be looked at; an ended one is signalled.
  if (process.get() == nullptr || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
    return Ended(pid);
  }
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return win32::Win32Error("GetProcessTimes", "", ::GetLastError());
  }
  ProcessIdentity id;
  id.start_time = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const ProcessId leader = win32::LeaderHolding(process.get());
  id.group = leader != 0 ? leader : pid;
  std::wstring line;
  if (ReadCommandLine(process.get(), &line)) {
    id.argv = SplitCommandLine(line);
    return id;
  }
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
    return win32::Win32Error("QueryFullProcessImageName", "", ::GetLastError());
  }
  image.resize(size);
  id.argv = {win32::Narrow(image)};
  id.image_only = true;
  return id;
}

}  // namespace platform
