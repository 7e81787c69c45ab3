#include <cstdio>

#include "internal/platform/exit_status.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

// The system's error statuses of an end that a program does not choose itself: 0xC0000000 and
// above (NTSTATUS errors). A program's own exit code may be anything, but these are what a crash
// or the system leaves.
constexpr DWORD kFirstErrorStatus = 0xC0000000;

// What ended a process with `code`, named as a person would name it.
std::string KillerOf(DWORD code) {
  static constexpr struct {
    DWORD code;
    const char* name;
  } kNames[] = {
      {kKilledExitCode, "Killed"},
      {0xC0000005, "Access violation"},
      {0xC0000006, "In-page error"},
      {0xC0000017, "Out of memory"},
      {0xC000001D, "Illegal instruction"},
      {0xC000008E, "Floating point exception"},  // division by zero
      {0xC0000090, "Floating point exception"},  // invalid operation
      {0xC0000091, "Floating point exception"},  // overflow
      {0xC0000094, "Integer division by zero"},
      {0xC0000096, "Privileged instruction"},
      {0xC00000FD, "Stack overflow"},
      {0xC000013A, "Interrupted"},  // Ctrl+C in its console
      {0xC0000135, "DLL not found"},
      {0xC0000142, "DLL initialization failed"},
      {0xC0000374, "Heap corruption"},
      {0xC0000409, "Stack buffer overrun"},  // also a program's own fast failure
  };
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  char text[32];
  std::snprintf(text, sizeof text, "Exception 0x%08lX", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

ExitStatus ReadExitStatus(int status) {
  ExitStatus out;
  const auto code = static_cast<DWORD>(status);
  if (code >= kFirstErrorStatus) {
    out.killed = true;
    out.killer = KillerOf(code);
    out.killer_number = status;
  } else {
    out.code = status;
  }
  return out;
}

std::string KillerText(const ExitStatus& status) {
  const auto code = static_cast<DWORD>(status.killer_number);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  const std::string name = code == kKilledExitCode ? "TerminateProcess" : status.killer;
  return name + " (" + text + ")";
}

}  // namespace platform
