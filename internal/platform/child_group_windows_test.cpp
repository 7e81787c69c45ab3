#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/child.h"
#include "internal/platform/child_group.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fake_core_test.h"
#include "internal/platform/identity.h"
#include "internal/platform/spawn.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/programs.h"

namespace platform {
namespace {

using std::chrono::steady_clock;
using testing::Running;

// A fake core leading a group of its own (a job), in `mode`, its reports in a folder of its own;
// its group killed and its leader reaped with the object unless the case reaped it.
class Group {
 public:
  explicit Group(const std::string& mode) : report_env_("FAKE_CORE_REPORT", dir_.path()) {
    port_ = testing::FreePort();
    config_ = testing::ConfigWithPort(dir_, port_);
    toolkit::ScopedEnv env("FAKE_CORE_MODE", mode);
    Result<ProcessId> pid = Spawn(testing::FakeCoreOptions(config_, true));
    EXPECT_TRUE(pid) << pid.error().text;
    leader_ = pid ? *pid : 0;
  }
  ~Group() {
    // A leader that the case reaped is no child any more: its pid may be another process's.
    if (leader_ <= 0 || !ReapIfEnded(leader_)) return;
    KillGroup(leader_);
    Reap(leader_);
    AwaitGroupGone(leader_, steady_clock::now() + std::chrono::seconds(30));
  }
  ProcessId leader() const { return leader_; }

  // The pid of the process that the leader started in "fork" mode, once it has named it.
  ProcessId Grandchild() const {
    const std::string named = config_ + ".grandchild";
    EXPECT_TRUE(toolkit::Eventually([&] { return !testing::ReadWhole(named).empty(); }));
    const std::string text = testing::ReadWhole(named);
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  testing::Folder dir_;
  toolkit::ScopedEnv report_env_;
  int port_ = 0;
  std::string config_;
  ProcessId leader_ = 0;
};

TEST(ChildGroupWindowsTest, ReapIfEndedTellsARunningChildFromOneThatEnded) {
  Group group("never");
  ASSERT_GT(group.leader(), 0);
  Result<std::optional<ExitStatus>> running = ReapIfEnded(group.leader());
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_FALSE(running->has_value());

  KillGroup(group.leader());
  Reap(group.leader());
  for (const ProcessId pid : {group.leader(), static_cast<ProcessId>(::GetCurrentProcessId())}) {
    SCOPED_TRACE(pid == group.leader() ? "reaped already" : "no child");
    Result<std::optional<ExitStatus>> again = ReapIfEnded(pid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "waitpid: No child processes");
  }
}

TEST(ChildGroupWindowsTest, ReapIfEndedSaysWhatEndedTheChild) {
  struct Case {
    const char* mode;
    bool kill;  // the group is killed first
    bool killed;
    int code;
    const char* killer;
  } cases[] = {
      {"exit:3", false, false, 3, ""},
      {"never", true, true, 0, "Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Group group(c.mode);
    ASSERT_GT(group.leader(), 0);
    if (c.kill) KillGroup(group.leader());
    std::optional<ExitStatus> end;
    ASSERT_TRUE(toolkit::Eventually([&] {
      Result<std::optional<ExitStatus>> r = ReapIfEnded(group.leader());
      if (r) end = *r;
      return !r || end.has_value();
    }));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->killed, c.killed);
    EXPECT_EQ(end->code, c.code);
    EXPECT_EQ(end->killer, c.killer);
  }
}

// Killing the group ends the process the leader started too, and the wait for the group returns
// once it is gone, well before its bound.
TEST(ChildGroupWindowsTest, KillGroupEndsTheGrandchild) {
  Group group("fork");
  ASSERT_GT(group.leader(), 0);
  const ProcessId grandchild = group.Grandchild();
  ASSERT_TRUE(Running(grandchild));
  Result<ProcessIdentity> id = IdentityOf(grandchild);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->group, group.leader()) << "in the leader's job";

  KillGroup(group.leader());
  Reap(group.leader());
  AwaitGroupGone(group.leader(), steady_clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(Running(grandchild));
}

// As a process group outlives its leader, the job is kept after the leader's reaping while
// processes are left in it: KillGroup and the identities still reach them.
TEST(ChildGroupWindowsTest, TheGroupOutlivesItsReapedLeader) {
  Group group("fork");
  ASSERT_GT(group.leader(), 0);
  const ProcessId grandchild = group.Grandchild();
  ASSERT_TRUE(Running(grandchild));
  HANDLE leader = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(group.leader()));
  ASSERT_NE(leader, nullptr);
  ::TerminateProcess(leader, 7);  // the leader alone, not as the platform ends it
  ::CloseHandle(leader);
  Reap(group.leader());
  ASSERT_FALSE(ReapIfEnded(group.leader())) << "reaped";
  EXPECT_TRUE(Running(grandchild));
  Result<ProcessIdentity> id = IdentityOf(grandchild);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->group, group.leader());

  KillGroup(group.leader());
  AwaitGroupGone(group.leader(), steady_clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(Running(grandchild));
}

// The job's last handle is the host's: a host that dies (killed, crashed) takes its cores along.
TEST(ChildGroupWindowsTest, AHostsDeathEndsItsCore) {
  testing::Folder dir;
  toolkit::ScopedEnv report("FAKE_CORE_REPORT", dir.path());
  toolkit::ScopedEnv mode("FAKE_CORE_MODE", "never");
  SpawnOptions host;
  host.path = toolkit::TestProgram("core_parent");
  host.argv = {host.path, testing::FakeCorePath(), "-c", "core"};
  Result<Child> parent = Child::Start(host);
  ASSERT_TRUE(parent) << parent.error().text;
  ASSERT_TRUE(
      toolkit::Eventually([&] { return !testing::ReadWhole(dir / "core.report").empty(); }));
  const std::string core_pid = testing::Field(testing::ReadWhole(dir / "core.report"), "pid");
  HANDLE core = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                              static_cast<DWORD>(std::stoul(core_pid)));
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(::WaitForSingleObject(core, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "runs";
  parent->Kill();
  EXPECT_EQ(::WaitForSingleObject(core, 30000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the core " << core_pid << " outlived its host";
  ::TerminateProcess(core, 1);  // should it have
  ::CloseHandle(core);
}

}  // namespace
}  // namespace platform
