#include "internal/platform/exit_status.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "internal/platform/child.h"

namespace platform {
namespace {

// How a real child that runs `script` in /bin/sh reads once it has ended.
ExitStatus EndOf(const std::string& script) {
  SpawnOptions options;
  options.path = "/bin/sh";
  options.argv = {"sh", "-c", script};
  Result<Child> child = Child::Start(options);
  EXPECT_TRUE(child) << child.error().text;
  return child ? ReadExitStatus(child->Wait()) : ExitStatus{};
}

TEST(ExitStatusTest, ReadsHowARealChildEnded) {
  struct Case {
    const char* name;
    const char* script;
    bool killed;
    int code;
    int signal;  // what ended it, when killed: named as the system names it
  } cases[] = {
      {"clean exit", "exit 0", false, 0, 0},
      {"exit code", "exit 3", false, 3, 0},
      {"highest code", "exit 255", false, 255, 0},
      {"killed", "kill -KILL $$", true, 0, SIGKILL},
      {"terminated", "kill -TERM $$", true, 0, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitStatus status = EndOf(c.script);
    EXPECT_EQ(status.killed, c.killed);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.killer, c.signal == 0 ? "" : ::strsignal(c.signal));
    EXPECT_EQ(status.killer_number, c.signal);
  }
}

}  // namespace
}  // namespace platform
