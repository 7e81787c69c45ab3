#include "internal/platform/exit_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/platform/child.h"
#include "internal/platform/child_group.h"
#include "internal/platform/fake_core_test.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace platform {
namespace {

// How a real child, the fake core in `mode`, reads once it has ended; "never" is killed as the
// host kills a core (KillGroup).
ExitStatus EndOf(const std::string& mode) {
  Child child = testing::StartFakeCore(mode);
  if (child.pid() <= 0) return ExitStatus{};
  if (mode == "never") KillGroup(child.pid());
  return ReadExitStatus(child.Wait());
}

TEST(ExitStatusTest, ReadsHowARealChildEnded) {
#if defined(_WIN32)
  constexpr int kKilled = static_cast<int>(kKilledExitCode);
#else
  constexpr int kKilled = SIGKILL;
#endif
  struct Case {
    const char* name;
    const char* mode;
    bool killed;
    int code;
    int killer_number;   // what ended it, when killed
    std::string killer;  // named as the system names it
    std::string text;    // KillerText, when killed
  } cases[] = {
    {"clean exit", "exit:0", false, 0, 0, "", ""},
    {"exit code", "exit:3", false, 3, 0, "", ""},
    {"highest code", "exit:255", false, 255, 0, "", ""},
#if defined(_WIN32)
    {"killed", "never", true, 0, kKilled, "Killed", "TerminateProcess (0xE0000009)"},
    // Windows keeps no signals: the codes that the system leaves at a crash read as killed.
    {"access violation", "exit:0xC0000005", true, 0, static_cast<int>(0xC0000005),
     "Access violation", "Access violation (0xC0000005)"},
    {"stack overflow", "exit:0xC00000FD", true, 0, static_cast<int>(0xC00000FD), "Stack overflow",
     "Stack overflow (0xC00000FD)"},
    {"an unnamed crash", "exit:0xC0001234", true, 0, static_cast<int>(0xC0001234),
     "Exception 0xC0001234", "Exception 0xC0001234 (0xC0001234)"},
    {"a code below the crashes'", "exit:0xBFFFFFFF", false, static_cast<int>(0xBFFFFFFF), 0, "",
     ""},
#else
    {"killed", "never", true, 0, kKilled, ::strsignal(SIGKILL), "signal 9"},
    {"killed by itself", "signal:9", true, 0, SIGKILL, ::strsignal(SIGKILL), "signal 9"},
    {"terminated", "signal:15", true, 0, SIGTERM, ::strsignal(SIGTERM), "signal 15"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitStatus status = EndOf(c.mode);
    EXPECT_EQ(status.killed, c.killed);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.killer, c.killer);
    EXPECT_EQ(status.killer_number, c.killer_number);
    if (status.killed) {
      EXPECT_EQ(KillerText(status), c.text);
    }
  }
}

}  // namespace
}  // namespace platform
