#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "internal/platform/host_process.h"
#include "internal/platform/latch.h"
#include "internal/platform/stdin_reader.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

// The console event that asked the host to end, as TerminationRequest names it.
std::atomic<const char*> received_request{nullptr};

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return "console event";
  }
}

// Runs on a thread the system starts for the event. Like the POSIX signal handler it triggers
// the exit latch and ends standard input, so that the loop sees the end at once. After a close,
// log-off or shut-down the system ends the process as soon as this returns: it waits instead, for
// the loop's own exit (ExitNow), which the system allows for a few seconds.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* expected = nullptr;
  received_request.compare_exchange_strong(expected, EventName(event));
  ExitLatch().Trigger();
  win32::EndStandardInput();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

bool Missing(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

}  // namespace

Arguments::Arguments(int argc, char** argv) {
  int n = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) values_.push_back(win32::Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    values_.assign(argv, argv + argc);
  }
  for (std::string& v : values_) pointers_.push_back(v.data());
  pointers_.push_back(nullptr);
}

void ReserveStandardStreams() {
  constexpr DWORD kStreams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD stream : kStreams) {
    if (!Missing(::GetStdHandle(stream))) continue;
    HANDLE null_device =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (!Missing(null_device)) ::SetStdHandle(stream, null_device);
  }
  // Frames are bytes: a text-mode stream would turn each 0x0a of a header into 0x0d 0x0a. The
  // host writes through the handles, never the C streams, but whatever else might use them
  // must not translate either.
  (void)::_setmode(_fileno(stdin), _O_BINARY);
  (void)::_setmode(_fileno(stdout), _O_BINARY);
}

void InstallTerminationHandlers() {
  (void)ExitLatch();  // made here, before a handler can trigger it
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // No dialog box for a crash or a missing file: a host has nobody to answer it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA (EPIPE) on Windows anyway.
void IgnoreBrokenPipes() {}

const char* TerminationRequest() { return received_request.load(); }

// Windows delivers its console events on a thread of their own, never on the workers.
void WithTerminationHeldOff(const std::function<void()>& work) { work(); }

std::string CurrentDirectory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, dir.data());
  if (got == 0 || got >= n) return {};
  dir.resize(got);
  return win32::Narrow(dir);
}

std::string StackTrace() {
  void* frames[64];
  const USHORT n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string stack;
  char line[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%p\n", frames[i]);
    stack += line;
  }
  return stack;
}

void ExitNow(int code) {
  // Ends every thread where it stands, also the reader blocked on standard input.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

ProcessId OwnProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

}  // namespace platform
