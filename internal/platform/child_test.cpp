#include "internal/platform/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/platform/fd.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// /bin/sh running `script`, its standard output on `out` when given.
Child Shell(const std::string& script, int out = -1) {
  SpawnOptions options;
  options.path = "/bin/sh";
  options.argv = {"sh", "-c", script};
  if (out >= 0) options.stdout_stream = ChildStream::Descriptor(out);
  Result<Child> child = Child::Start(options);
  EXPECT_TRUE(child) << child.error().text;
  return child ? std::move(*child) : Child();
}

// Whether `pid` is gone for good: reaped, no zombie left (waitpid gives ECHILD).
bool Reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(OwnedChildTest, WaitUntilSeesTheExitOrLeavesAnOverstayerOwned) {
  Child quick = Shell("exit 3");
  const pid_t quick_pid = quick.pid();
  int status = 0;
  ASSERT_TRUE(quick.WaitUntil(Clock::now() + milliseconds(5000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(quick.pid(), -1);
  EXPECT_TRUE(Reaped(quick_pid));
  EXPECT_FALSE(quick.WaitUntil(Clock::now() + milliseconds(5000), &status)) << "owns none";

  Child slow = Shell("exec sleep 60");
  const pid_t slow_pid = slow.pid();
  EXPECT_FALSE(slow.WaitUntil(Clock::now() + milliseconds(20), &status));
  EXPECT_EQ(slow.pid(), slow_pid) << "still owned after the deadline";
  slow.Kill();
  EXPECT_EQ(slow.pid(), -1);
  EXPECT_TRUE(Reaped(slow_pid));
}

TEST(OwnedChildTest, TheLastOwnerKillsAndReaps) {
  pid_t first_pid = -1, second_pid = -1;
  {
    Child first = Shell("exec sleep 60");
    first_pid = first.pid();
    Child moved = std::move(first);
    EXPECT_EQ(first.pid(), -1);  // NOLINT(bugprone-use-after-move): the moved-from owns none
    EXPECT_EQ(moved.pid(), first_pid);
    Child second = Shell("exec sleep 60");
    second_pid = second.pid();
    moved = std::move(second);  // ends the child `moved` owned before
    EXPECT_TRUE(Reaped(first_pid));
    EXPECT_FALSE(Reaped(second_pid));
  }
  EXPECT_TRUE(Reaped(second_pid));
}

TEST(OwnedChildTest, TheExitWatchFiresWhenTheChildEnds) {
  Child child = Shell("read line");  // ends when its input, the null device, ends at once
  const Fd watch = OpenExitWatch(child.pid());
  if (!watch.valid()) GTEST_SKIP() << "no exit watch on this system";
  EXPECT_EQ(::fcntl(watch.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  pollfd p{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_NE(p.revents & POLLIN, 0);
  const int status = child.Wait();  // macOS's WIFEXITED takes the address of its argument
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(OwnedChildTest, WaitReturnsTheStatusOnce) {
  Child child = Shell("kill -9 $$");
  const int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(child.Wait(), -1);
}

TEST(OwnedChildTest, ReadUntilKeepsTheFirstBytesAndStopsAtTheEndOrTheDeadline) {
  struct Case {
    const char* name;
    const char* script;
    size_t max;
    std::string kept;
  } cases[] = {
      {"to the end", "printf 'hello world'", 64, "hello world"},
      {"beyond max", "printf 'hello world'", 5, "hello"},
      {"output stays open", "printf 'early'; exec sleep 60", 64, "early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pipe> pipe = OpenPipe();
    ASSERT_TRUE(pipe) << pipe.error().text;
    Child child = Shell(c.script, pipe->write.get());
    pipe->write.reset();  // the child's copy is the only writer
    EXPECT_EQ(ReadUntil(pipe->read.get(), Clock::now() + milliseconds(300), c.max), c.kept);
  }
}

}  // namespace
}  // namespace platform
