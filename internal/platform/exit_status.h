// How a child process ended, read from the status that Child::Wait and Child::WaitUntil report.
#pragma once

#include <string>

namespace platform {

#if defined(_WIN32)
// Windows keeps no signals: a status is the child's exit code. The platform ends a process
// (Child::Kill, KillGroup) with this code, an NTSTATUS error value with the customer bit set,
// which no status of the system's own has; ReadExitStatus reads it as "Killed". The system's
// own error statuses (a crash: 0xC0000005, an access violation) read as killed too.
inline constexpr unsigned long kKilledExitCode = 0xE0000009;
#endif

struct ExitStatus {
  bool killed = false;    // ended by the system or another process (a signal here), not by itself
  int code = 0;           // its exit code, when it ended by itself
  std::string killer;     // what ended it, as the system names it ("Killed"), when `killed`
  int killer_number = 0;  // what ended it by the system's number (9 for SIGKILL), when `killed`;
                          // on Windows its exit code (the bits of kKilledExitCode for a kill)
};

// Reads a status as Child::Wait and Child::WaitUntil report it.
ExitStatus ReadExitStatus(int status);

// What ended a killed process, for "killed by ...": "signal 9" on POSIX; on Windows the name and
// the status, "Access violation (0xC0000005)", or "TerminateProcess (0xE0000009)" for a kill.
std::string KillerText(const ExitStatus& status);

}  // namespace platform
