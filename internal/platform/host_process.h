// The host process's own dealings with the system: its standard streams at start-up, the
// termination requests it answers (signals here; console events on Windows), its working folder,
// the stack of a failure and its exit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/types.h"

namespace platform {

// The program's arguments in UTF-8. POSIX hands them over as they are; Windows' C runtime gives
// them in the user's ANSI code page, which cannot hold every path, so there they are read again
// from the wide command line. Keep it for as long as its values are used.
class Arguments {
 public:
  Arguments(int argc, char** argv);
  int count() const { return static_cast<int>(pointers_.size()) - 1; }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<char*> pointers_;  // into values_, then nullptr
};

// Where one of the three standard streams is closed, puts the null device there, so that a file
// opened later cannot take its place. A launcher may leave one closed; the browser never does.
void ReserveStandardStreams();

// Sets up the answers to termination requests (SIGTERM, SIGINT, SIGHUP) on the calling thread,
// whatever the launcher left behind: each one is noted for TerminationRequest, triggers
// ExitLatch() and points standard input at the null device, so that a read blocked on it ends and
// the next finds the end of input. A write to a closed output fails with an error instead of
// ending the process, and ended children wait to be reaped with their status. Call once, first
// thing, before any thread starts.
void InstallTerminationHandlers();

// Makes a write to a pipe or socket whose reader has gone fail with an error ("Broken pipe")
// instead of ending the process. InstallTerminationHandlers does this too.
void IgnoreBrokenPipes();

// The name of the termination request that arrived ("SIGTERM", "SIGINT", "SIGHUP"), or nullptr
// while none has. Async-signal-safe to read from any thread.
const char* TerminationRequest();

// Runs `work` with termination requests held off the calling thread, so that threads it starts
// leave them to the caller's thread; the calling thread takes them again afterwards.
void WithTerminationHeldOff(const std::function<void()>& work);

// This process's own id.
ProcessId OwnProcessId();

// The working folder of this process; "" when it cannot be told.
std::string CurrentDirectory();

// The calling thread's stack, one frame per line as the system names it; "" when it cannot be
// told.
std::string StackTrace();

// Ends the process at once with `code`: no static destructors, no flushing of C streams.
[[noreturn]] void ExitNow(int code);

}  // namespace platform
