// Windows starts a program with CreateProcessW: one command line that the child's C runtime
// splits into its arguments again, handles inherited only from a list, and a job object for a
// child that leads a group of its own. No signals exist, so default_signals asks for nothing;
// close_other_descriptors is always so, as the handle list names the three standard ones alone.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/platform/child_table.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

using Kind = ChildStream::Kind;

// Appends `arg` to the command line so that the C runtime's parser and CommandLineToArgvW give
// it back as it is: bare when it holds no white space and no quote and is not empty, else in
// quotes, where a run of backslashes is doubled before a quote (the closing one too) and each
// quote within gets a backslash of its own; elsewhere backslashes stand for themselves.
void AppendArgument(std::wstring_view arg, std::wstring* line) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(2 * backslashes, L'\\');
  line->push_back(L'"');
}

// The command line for `argv` (the program's path when empty). The program's name, the first
// argument, is read up to the next white space or between quotes, with no escapes: it may hold
// no quote. False for an argument that no command line can carry (a quote in the first, a NUL).
bool CommandLine(const SpawnOptions& options, std::wstring* line) {
  const std::vector<std::string> just_path = {options.path};
  const std::vector<std::string>& argv = options.argv.empty() ? just_path : options.argv;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::wstring arg = win32::Wide(argv[i]);
    if (arg.find(L'\0') != std::wstring::npos) return false;
    if (i == 0) {
      if (arg.find(L'"') != std::wstring::npos) return false;
      const bool quoted = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
      *line = quoted ? L"\"" + arg + L"\"" : arg;
    } else {
      line->push_back(L' ');
      AppendArgument(arg, line);
    }
  }
  return true;
}

// The three handles made inheritable for one start; closed once the child holds its own.
class ChildEnds {
 public:
  ChildEnds() = default;
  ChildEnds(const ChildEnds&) = delete;
  ChildEnds& operator=(const ChildEnds&) = delete;
  ~ChildEnds() {
    for (HANDLE h : handles) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }

  std::array<HANDLE, 3> handles{};
};

// The handle that standard stream `which` (0 input, 1 output, 2 error) of the child comes from,
// copied as inheritable into `*copy`. Errors name `program`, as the start's own do.
Result<void> MakeChildEnd(const ChildStream& stream, int which, const std::string& program,
                          HANDLE* copy) {
  constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE source = nullptr;
  Fd opened;
  switch (stream.kind) {
    case Kind::kInherit:
      source = ::GetStdHandle(kStandard[which]);
      // The null device where the caller has no such standard stream.
      if (source == INVALID_HANDLE_VALUE) source = nullptr;
      break;
    case Kind::kDescriptor:
      source = win32::Native(stream.fd);  // kNoHandle is INVALID_HANDLE_VALUE
      if (source == nullptr || source == INVALID_HANDLE_VALUE) {
        return SysError("CreateProcess", program, EBADF);
      }
      break;
    case Kind::kFile:
      opened.reset(OpenCloexec(stream.path.c_str(), stream.flags, stream.mode));
      if (!opened.valid()) return SysError("CreateProcess", program, errno);
      source = win32::Native(opened.get());
      break;
    case Kind::kNullDevice:
      break;
  }
  if (source == nullptr) {
    opened.reset(OpenCloexec("NUL", which == 0 ? O_RDONLY : O_WRONLY));
    if (!opened.valid()) return SysError("CreateProcess", program, errno);
    source = win32::Native(opened.get());
  }
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, source, self, copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    *copy = nullptr;
    return win32::Win32Error("CreateProcess", program, ::GetLastError());
  }
  return {};
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
 public:
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (made_) ::DeleteProcThreadAttributeList(list());
  }

  // False with the system's error left for GetLastError.
  bool Init(std::array<HANDLE, 3>* handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    made_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles->data(), sizeof(HANDLE) * handles->size(), nullptr,
                                       nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool made_ = false;
};

// A new job for the suspended `process`, whose processes all die when its last handle closes
// (so with the host, should it die first), and die without an error dialog when one crashes.
// Null with the system's error left for GetLastError.
HANDLE NewJobFor(HANDLE process) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
      ::AssignProcessToJobObject(job, process)) {
    return job;
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(job);
  ::SetLastError(err);
  return nullptr;
}

}  // namespace

Result<ProcessId> Spawn(const SpawnOptions& options) {
  std::wstring command_line;
  if (!CommandLine(options, &command_line)) return SysError("CreateProcess", options.path, EINVAL);
  const ChildStream* const streams[3] = {&options.stdin_stream, &options.stdout_stream,
                                         &options.stderr_stream};
  ChildEnds ends;
  for (int i = 0; i < 3; ++i) {
    if (Result<void> made = MakeChildEnd(*streams[i], i, options.path, &ends.handles[i]); !made) {
      return made.error();
    }
  }
  HandleList inherited;
  if (!inherited.Init(&ends.handles)) {
    return win32::Win32Error("CreateProcess", options.path, ::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = ends.handles[0];
  startup.StartupInfo.hStdOutput = ends.handles[1];
  startup.StartupInfo.hStdError = ends.handles[2];
  startup.lpAttributeList = inherited.list();
  // No console window: a core runs unseen, also when the host has no console of its own.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A group's leader is in its job before it runs a single instruction.
  if (options.new_process_group) flags |= CREATE_SUSPENDED;
  const std::wstring path = win32::Wide(options.path);
  const std::wstring dir = win32::Wide(options.working_dir);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &started)) {
    return win32::Win32Error("CreateProcess", options.path, ::GetLastError());
  }
  HANDLE job = nullptr;
  if (options.new_process_group) {
    job = NewJobFor(started.hProcess);
    if (job == nullptr || ::ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(started.hProcess, kKilledExitCode);
      ::WaitForSingleObject(started.hProcess, INFINITE);
      if (job != nullptr) ::CloseHandle(job);
      ::CloseHandle(started.hThread);
      ::CloseHandle(started.hProcess);
      return win32::Win32Error("CreateProcess", options.path, err);
    }
  }
  ::CloseHandle(started.hThread);
  const auto pid = static_cast<ProcessId>(started.dwProcessId);
  win32::AddChild(pid, started.hProcess, job);
  return pid;
}

}  // namespace platform
