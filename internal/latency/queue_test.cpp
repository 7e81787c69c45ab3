#include "internal/latency/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/toolkit/eventually.h"

namespace latency {
namespace {

using toolkit::Eventually;
using Clock = std::chrono::steady_clock;

// What a group start gives each test here: a port, the test's place in the arrival order.
struct FakeCore {
  int port = 0;
};
using FakeQueue = Queue<FakeCore>;

// A stand-in for the cores and the tests that the test lets through step by step. A group's
// start records its outbounds, then waits until the test lets that many groups finish starting;
// an outbound that begins with "bad" fails to start, the others get a port (their place in the
// arrival order). A test's run records what it got and when, then waits until the test lets it
// end.
class Gates {
 public:
  FakeQueue::StartGroup Starts() {
    return [this](const std::vector<std::string_view>& outbounds) {
      std::unique_lock<std::mutex> lock(mu_);
      groups_.emplace_back(outbounds.begin(), outbounds.end());
      const size_t index = groups_.size();
      cv_.wait(lock, [&] { return all_open_ || index <= starts_allowed_; });
      std::vector<Result<FakeCore>> cores;
      for (std::string_view o : outbounds) {
        if (o.rfind("bad", 0) == 0) {
          cores.emplace_back(Error{"refused " + std::string(o)});
        } else {
          cores.emplace_back(FakeCore{std::stoi(std::string(o.substr(1)))});
        }
      }
      return cores;
    };
  }
  // A test named "t<n>" (or "bad<n>").
  FakeQueue::Test Test(const std::string& name) {
    return FakeQueue::Test{
        name, [this, name](std::string_view, Result<FakeCore> core) {
          std::unique_lock<std::mutex> lock(mu_);
          runs_[name] =
              Run{core ? "port " + std::to_string(core->port) : "error " + core.error().text,
                  Clock::now()};
          cv_.wait(lock, [&] {
            return all_open_ || std::count(endable_.begin(), endable_.end(), name) > 0;
          });
          ++ended_;
        }};
  }
  void LetStart(size_t groups) {
    Change([&] { starts_allowed_ += groups; });
  }
  void LetEnd(const std::string& name) {
    Change([&] { endable_.push_back(name); });
  }
  void LetEverythingThrough() {
    Change([&] { all_open_ = true; });
  }

  std::vector<std::vector<std::string>> Groups() {
    std::lock_guard<std::mutex> lock(mu_);
    return groups_;
  }
  struct Run {
    std::string got;
    Clock::time_point at;
  };
  std::map<std::string, Run> Runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  template <typename F>
  void Change(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool all_open_ = false;
  size_t starts_allowed_ = 0;
  std::vector<std::string> endable_;
  std::vector<std::vector<std::string>> groups_;
  std::map<std::string, Run> runs_;
  int ended_ = 0;
};

std::string T(int n) { return "t" + std::to_string(n); }

bool CountsAre(const FakeQueue& q, int waiting, int running, int starting) {
  FakeQueue::Counts c = q.counts();
  return c.waiting == waiting && c.running == running && c.starting == starting;
}

Limits Make(int startups, int in_flight, int group,
            std::chrono::microseconds spacing = std::chrono::microseconds(0)) {
  Limits l;
  l.startups = startups;
  l.in_flight = in_flight;
  l.group = group;
  l.spacing = spacing;
  return l;
}

// Start-ups and tests in flight are limited separately: a test whose core has started (it waits on
// a server) lets the next one start, until the tests in flight are full.
TEST(QueueTest, LimitsStartupsAndTestsInFlightSeparately) {
  Gates gates;
  FakeQueue q(Make(2, 4, 1), gates.Starts());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Submit(gates.Test(T(i))));

  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 8, 2, 2); }));
  gates.LetStart(1);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 7, 3, 2); }));
  gates.LetStart(2);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 6, 4, 1); })) << "four in flight at most";
  gates.LetStart(10);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 6, 4, 0); }));
  EXPECT_LE(q.counts().workers, 4);

  gates.LetEnd(T(1));
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 5, 4, 0); })) << "an end lets the next start";
  EXPECT_EQ(gates.Groups().size(), 5u);

  gates.LetEverythingThrough();
  ASSERT_TRUE(Eventually([&] { return gates.Ended() == 10; }));
  EXPECT_LE(q.counts().workers, 4);
}

// A group takes the tests that wait, in order, up to the group size and the room left in flight.
TEST(QueueTest, GroupsTakeWhatWaitsUpToTheGroupSizeAndTheRoomInFlight) {
  struct Case {
    const char* name;
    int in_flight;
    std::vector<std::vector<std::string>> first_groups;
  } cases[] = {
      {"group size", 16, {{"t0"}, {"t1", "t2", "t3", "t4"}, {"t5", "t6", "t7", "t8"}, {"t9"}}},
      {"room in flight", 3, {{"t0"}, {"t1", "t2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gates gates;
    {
      FakeQueue q(Make(1, c.in_flight, 4), gates.Starts());
      ASSERT_TRUE(q.Submit(gates.Test(T(0))));
      ASSERT_TRUE(Eventually([&] { return gates.Groups().size() == 1; }));
      for (int i = 1; i < 10; ++i) ASSERT_TRUE(q.Submit(gates.Test(T(i))));
      gates.LetStart(100);  // t0 runs, and holds its place in flight, until the end
      ASSERT_TRUE(Eventually([&] { return gates.Groups().size() >= c.first_groups.size(); }));
      std::vector<std::vector<std::string>> groups = gates.Groups();
      groups.resize(c.first_groups.size());
      EXPECT_EQ(groups, c.first_groups);
      gates.LetEverythingThrough();
      ASSERT_TRUE(Eventually([&] { return gates.Ended() == 10; }));
    }
    size_t total = 0;
    for (const auto& g : gates.Groups()) total += g.size();
    EXPECT_EQ(total, 10u) << "every test in one group";
  }
}

// Each test of a group gets its own outcome: its port, or why its core did not start.
TEST(QueueTest, EachTestOfAGroupGetsItsOwnOutcome) {
  Gates gates;
  {
    FakeQueue q(Make(1, 8, 4), gates.Starts());
    ASSERT_TRUE(q.Submit(gates.Test("t0")));
    ASSERT_TRUE(Eventually([&] { return gates.Groups().size() == 1; }));
    for (const char* name : {"t1", "bad2", "t3"}) ASSERT_TRUE(q.Submit(gates.Test(name)));
    gates.LetEverythingThrough();
    ASSERT_TRUE(Eventually([&] { return gates.Ended() == 4; }));
  }
  std::map<std::string, Gates::Run> runs = gates.Runs();
  EXPECT_EQ(runs["t0"].got, "port 0");
  EXPECT_EQ(runs["t1"].got, "port 1");
  EXPECT_EQ(runs["bad2"].got, "error refused bad2");
  EXPECT_EQ(runs["t3"].got, "port 3");
}

TEST(QueueTest, StartsTestsInArrivalOrder) {
  for (int group : {1, 4}) {
    for (int startups : {1, 3}) {
      SCOPED_TRACE("group " + std::to_string(group) + ", start-ups " + std::to_string(startups));
      Gates gates;
      gates.LetEverythingThrough();
      {
        FakeQueue q(Make(startups, 16, group), gates.Starts());
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Submit(gates.Test(T(i))));
        ASSERT_TRUE(Eventually([&] { return gates.Ended() == 50; }));
      }
      // A group records its start while it counts as starting, and a group taken earlier that
      // has not recorded its start yet still does. So when a group records its start, at most
      // startups - 1 of the groups taken before it have not: no test overtakes more tests than
      // those groups hold. (How late a taken group records its start is up to the scheduler.)
      const std::vector<std::vector<std::string>> groups = gates.Groups();
      std::vector<bool> seen(50, false);
      for (const std::vector<std::string>& g : groups) {
        for (size_t k = 0; k < g.size(); ++k) {
          const int test = std::stoi(g[k].substr(1));
          if (k > 0) {
            EXPECT_EQ(test, std::stoi(g[k - 1].substr(1)) + 1) << "a group is a run";
          }
          const auto overtaken = std::count(seen.begin(), seen.begin() + test, false);
          EXPECT_LE(overtaken, static_cast<long>((startups - 1) * group)) << g[k];
          seen[static_cast<size_t>(test)] = true;
        }
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 50);
      if (startups == 1 && group == 1) {
        EXPECT_EQ(groups.size(), 50u);
      }
    }
  }
}

// The requests of tests whose core runs start at least the spacing apart, within a group and
// across groups; a test whose core did not start is answered without waiting for a turn.
TEST(QueueTest, RequestsStartTheSpacingApart) {
  constexpr std::chrono::milliseconds kSpacing{30};
  Gates gates;
  gates.LetEverythingThrough();
  Clock::time_point submitted;
  {
    FakeQueue q(Make(2, 16, 3, kSpacing), gates.Starts());
    submitted = Clock::now();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.Submit(gates.Test(i == 4 ? "bad4" : T(i))));
    ASSERT_TRUE(Eventually([&] { return gates.Ended() == 8; }));
  }
  std::map<std::string, Gates::Run> runs = gates.Runs();
  std::vector<Clock::time_point> starts;
  for (const auto& [name, run] : runs) {
    if (name != "bad4") starts.push_back(run.at);
  }
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 7u);
  // The k-th request's turn comes k spacings after the first one's, which is not before the
  // tests were submitted; a worker may only be woken late for its turn.
  for (size_t k = 0; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - submitted, static_cast<int>(k) * kSpacing) << k;
  }
}

TEST(QueueTest, CloseDropsWaitingTestsUnrunAndRefusesNewOnes) {
  Gates gates;
  auto dropped = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    FakeQueue q(Make(1, 1, 1), gates.Starts());
    ASSERT_TRUE(q.Submit(gates.Test(T(0))));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(q.Submit(FakeQueue::Test{
          T(i + 1), [&ran, dropped](std::string_view, Result<FakeCore>) { ++ran; }}));
    }
    ASSERT_TRUE(Eventually([&] { return CountsAre(q, 5, 1, 1); }));
    EXPECT_EQ(dropped.use_count(), 6);
    q.Close();
    EXPECT_EQ(q.counts().waiting, 0);
    EXPECT_EQ(dropped.use_count(), 1) << "the dropped tests are destroyed at once";
    Result<void> late =
        q.Submit(FakeQueue::Test{"t9", [&ran](std::string_view, Result<FakeCore>) { ++ran; }});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "host is exiting");
    gates.LetEverythingThrough();  // the started test runs and ends as it would have
  }
  EXPECT_EQ(gates.Ended(), 1);
  EXPECT_EQ(ran, 0);
}

// Tests whose group has started hold what their run must end: after Close they run at once, also
// those that waited for their turn to make a request.
TEST(QueueTest, StartedTestsRunAtOnceWhenTheQueueCloses) {
  Gates gates;
  gates.LetEverythingThrough();
  FakeQueue q(Make(1, 8, 4, std::chrono::hours(1)), gates.Starts());
  ASSERT_TRUE(q.Submit(gates.Test(T(0))));
  ASSERT_TRUE(Eventually([&] { return gates.Ended() == 1; }));
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(q.Submit(gates.Test(T(i))));
  // Their group has started; each waits its turn, an hour after the one before.
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 0, 3, 0); }));
  EXPECT_EQ(gates.Ended(), 1);
  q.Close();
  EXPECT_TRUE(Eventually([&] { return gates.Ended() == 4; }));
}

// Many short tests reuse a few workers: threads are bounded by the tests in flight, not by the
// tests.
TEST(QueueTest, WorkersAreBoundedByTestsInFlight) {
  std::atomic<int> most_workers{0};
  std::atomic<int> ran{0};
  std::unique_ptr<FakeQueue> q;
  auto starts = [](const std::vector<std::string_view>& outbounds) {
    return std::vector<Result<FakeCore>>(outbounds.size(), FakeCore{});
  };
  q = std::make_unique<FakeQueue>(Make(2, 6, 4), starts);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(q->Submit(FakeQueue::Test{
        T(i), [&](std::string_view, Result<FakeCore>) {
          int w = q->counts().workers;
          for (int seen = most_workers; w > seen && !most_workers.compare_exchange_weak(seen, w);) {
          }
          ++ran;
        }}));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 300; }));
  q.reset();
  EXPECT_LE(most_workers, 6);
  EXPECT_GE(most_workers, 1);
}

}  // namespace
}  // namespace latency
