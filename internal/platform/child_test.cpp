#include "internal/platform/child.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/platform/child_group.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fake_core_test.h"
#include "internal/platform/fd.h"
#include "internal/platform/wait.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace platform {
namespace {

using std::chrono::milliseconds;
using testing::StartFakeCore;

// The fake core in `mode`, its standard output on `out` when given.
Child FakeCore(const std::string& mode, Handle out = kNoHandle) {
  SpawnOptions options = testing::FakeCoreOptions("x");
  if (out != kNoHandle) options.stdout_stream = ChildStream::Descriptor(out);
  return StartFakeCore(mode, options);
}

// Whether `pid` is gone for good: reaped, no zombie left, no child of this process any more.
bool Reaped(ProcessId pid) { return !ReapIfEnded(pid); }

TEST(OwnedChildTest, WaitUntilSeesTheExitOrLeavesAnOverstayerOwned) {
  Child quick = FakeCore("exit:3");
  const ProcessId quick_pid = quick.pid();
  int status = 0;
  ASSERT_TRUE(quick.WaitUntil(Clock::now() + milliseconds(5000), &status));
  EXPECT_FALSE(ReadExitStatus(status).killed);
  EXPECT_EQ(ReadExitStatus(status).code, 3);
  EXPECT_EQ(quick.pid(), -1);
  EXPECT_TRUE(Reaped(quick_pid));
  EXPECT_FALSE(quick.WaitUntil(Clock::now() + milliseconds(5000), &status)) << "owns none";

  Child slow = FakeCore("never");
  const ProcessId slow_pid = slow.pid();
  EXPECT_FALSE(slow.WaitUntil(Clock::now() + milliseconds(20), &status));
  EXPECT_EQ(slow.pid(), slow_pid) << "still owned after the deadline";
  slow.Kill();
  EXPECT_EQ(slow.pid(), -1);
  EXPECT_TRUE(Reaped(slow_pid));
}

TEST(OwnedChildTest, TheLastOwnerKillsAndReaps) {
  ProcessId first_pid = -1, second_pid = -1;
  {
    Child first = FakeCore("never");
    first_pid = first.pid();
    Child moved = std::move(first);
    EXPECT_EQ(first.pid(), -1);  // NOLINT(bugprone-use-after-move): the moved-from owns none
    EXPECT_EQ(moved.pid(), first_pid);
    Child second = FakeCore("never");
    second_pid = second.pid();
    moved = std::move(second);  // ends the child `moved` owned before
    EXPECT_TRUE(Reaped(first_pid));
    EXPECT_FALSE(Reaped(second_pid));
  }
  EXPECT_TRUE(Reaped(second_pid));
}

TEST(OwnedChildTest, TheExitWatchFiresWhenTheChildEnds) {
  Child child = FakeCore("exit:0");
  const Fd watch = OpenExitWatch(child.pid());
  if (!watch.valid()) GTEST_SKIP() << "no exit watch on this system";
#if defined(_WIN32)
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(watch.get()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
  EXPECT_EQ(::fcntl(watch.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
#endif
  WaitItem item{watch.get(), kReadable, 0};
  ASSERT_EQ(WaitFor(&item, 1, 10000), 1);
  EXPECT_NE(item.got & kReadable, 0u);
  EXPECT_NE(child.Wait(), -1);
}

TEST(OwnedChildTest, WaitReturnsTheStatusOnce) {
  Child child = FakeCore("never");
  KillGroup(child.pid());
  const ExitStatus status = ReadExitStatus(child.Wait());
  EXPECT_TRUE(status.killed);
  EXPECT_EQ(child.Wait(), -1);
}

TEST(OwnedChildTest, ReadUntilKeepsTheFirstBytesAndStopsAtTheEndOrTheDeadline) {
  struct Case {
    const char* name;
    const char* mode;  // the fake core writes "fake core <pid> stdout\n", then goes on so
    size_t max;
    size_t kept;  // how much of that line is kept; all of it when bigger
    milliseconds deadline;
  } cases[] = {
      {"to the end", "exit:0", 64, 64, milliseconds(30000)},
      {"beyond max", "exit:0", 5, 5, milliseconds(30000)},
      {"output stays open", "never", 64, 64, milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pipe> pipe = OpenPipe();
    ASSERT_TRUE(pipe) << pipe.error().text;
    Child child = FakeCore(c.mode, pipe->write.get());
    pipe->write.reset();  // the child's copy is the only writer
    const std::string line = "fake core " + std::to_string(child.pid()) + " stdout\n";
    EXPECT_EQ(ReadUntil(pipe->read.get(), Clock::now() + c.deadline, c.max),
              line.substr(0, c.kept));
  }
}

}  // namespace
}  // namespace platform
