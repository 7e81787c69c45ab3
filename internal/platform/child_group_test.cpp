#include "internal/platform/child_group.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/spawn.h"
#include "tests/toolkit/eventually.h"

namespace platform {
namespace {

using std::chrono::steady_clock;

// A shell leading a group of its own, with a second process of the group that outlives it
// unless the whole group is ended; killed and reaped with the object.
class Group {
 public:
  Group() {
    SpawnOptions options;
    options.path = "/bin/sh";
    options.argv = {"sh", "-c", "sleep 100 & wait"};
    options.new_process_group = true;
    Result<ProcessId> pid = Spawn(options);
    EXPECT_TRUE(pid) << pid.error().text;
    leader_ = pid ? *pid : 0;
  }
  ~Group() {
    if (leader_ <= 1 || reaped_) return;
    ::kill(-leader_, SIGKILL);
    Reap(leader_);
  }
  ProcessId leader() const { return leader_; }
  void Reaped() { reaped_ = true; }  // the case reaped the leader itself

 private:
  ProcessId leader_ = 0;
  bool reaped_ = false;
};

// Whether a process of the group that `leader` led is still there.
bool GroupLives(ProcessId leader) { return ::kill(-leader, 0) == 0; }

TEST(ChildGroupTest, ReapIfEndedTellsARunningChildFromOneThatEnded) {
  Group group;
  ASSERT_GT(group.leader(), 0);
  Result<std::optional<ExitStatus>> running = ReapIfEnded(group.leader());
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_FALSE(running->has_value());

  KillGroup(group.leader());
  Reap(group.leader());
  group.Reaped();
  Result<std::optional<ExitStatus>> again = ReapIfEnded(group.leader());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text.rfind("waitpid: ", 0), 0u) << again.error().text;
}

TEST(ChildGroupTest, ReapIfEndedSaysWhatEndedTheChild) {
  Group group;
  ASSERT_GT(group.leader(), 0);
  ::kill(-group.leader(), SIGKILL);  // the sleep too, so that none is left behind
  std::optional<ExitStatus> end;
  ASSERT_TRUE(toolkit::Eventually([&] {
    Result<std::optional<ExitStatus>> r = ReapIfEnded(group.leader());
    if (r) end = *r;
    return !r || end.has_value();
  }));
  group.Reaped();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->killed);
  EXPECT_EQ(end->killer_number, SIGKILL);
}

// Killing the group ends the member the leader started too, and the wait for the group returns
// once it is gone, well before its bound.
TEST(ChildGroupTest, KillGroupEndsEveryMember) {
  Group group;
  ASSERT_GT(group.leader(), 0);
  ASSERT_TRUE(GroupLives(group.leader()));
  KillGroup(group.leader());
  Reap(group.leader());
  group.Reaped();
  const auto bound = std::chrono::seconds(30);
  AwaitGroupGone(group.leader(), steady_clock::now() + bound);
  EXPECT_FALSE(GroupLives(group.leader()));
}

}  // namespace
}  // namespace platform
