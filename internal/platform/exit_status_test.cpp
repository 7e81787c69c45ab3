#include "internal/platform/exit_status.h"

#include <gtest/gtest.h>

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
    const char* killer;
  } cases[] = {
      {"clean exit", "exit 0", false, 0, ""},
      {"exit code", "exit 3", false, 3, ""},
      {"highest code", "exit 255", false, 255, ""},
      {"killed", "kill -KILL $$", true, 0, "Killed"},
      {"terminated", "kill -TERM $$", true, 0, "Terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitStatus status = EndOf(c.script);
    EXPECT_EQ(status.killed, c.killed);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.killer, c.killer);
  }
}

}  // namespace
}  // namespace platform
