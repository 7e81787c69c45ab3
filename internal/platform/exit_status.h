// How a child process ended, read from the status that Child::Wait and Child::WaitUntil report.
#pragma once

#include <string>

namespace platform {

struct ExitStatus {
  bool killed = false;    // ended by the system or another process (a signal here), not by itself
  int code = 0;           // its exit code, when it ended by itself
  std::string killer;     // what ended it, as the system names it ("Killed"), when `killed`
  int killer_number = 0;  // what ended it by the system's number (9 for SIGKILL), when `killed`
};

// Reads a status as Child::Wait and Child::WaitUntil report it.
ExitStatus ReadExitStatus(int status);

}  // namespace platform
