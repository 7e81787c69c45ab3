#include "internal/admission/test_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/toolkit/eventually.h"

namespace admission {
namespace {

using toolkit::Eventually;

// Jobs that the test lets through step by step: each records that it started, then waits until
// the test lets it give back its start-up slot, then until the test lets it end.
class Gates {
 public:
  TestQueue::Job Job(int index) {
    return [this, index](StartupSlot& startup) {
      Wait(index, /*release=*/true);
      startup.Release();
      Wait(index, /*release=*/false);
      std::lock_guard<std::mutex> lock(mu_);
      ended_.push_back(index);
    };
  }
  void LetRelease(int index) { Open(index, true); }
  void LetEnd(int index) { Open(index, false); }
  void LetEverythingThrough() {
    std::lock_guard<std::mutex> lock(mu_);
    all_open_ = true;
    cv_.notify_all();
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  size_t EndedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_.size();
  }

 private:
  void Wait(int index, bool release) {
    std::unique_lock<std::mutex> lock(mu_);
    if (release) started_.push_back(index);
    std::vector<int>& open = release ? released_ : endable_;
    cv_.wait(lock,
             [&] { return all_open_ || std::find(open.begin(), open.end(), index) != open.end(); });
  }
  void Open(int index, bool release) {
    std::lock_guard<std::mutex> lock(mu_);
    (release ? released_ : endable_).push_back(index);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool all_open_ = false;
  std::vector<int> started_, released_, endable_, ended_;
};

bool CountsAre(const TestQueue& q, int waiting, int running, int starting) {
  TestQueue::Counts c = q.counts();
  return c.waiting == waiting && c.running == running && c.starting == starting;
}

// Start-ups and jobs in flight are limited separately: a job that has given back its start-up slot
// (its core runs, it waits on a server) lets the next one start, until the jobs in flight are full.
TEST(TestQueueTest, LimitsStartupsAndJobsInFlightSeparately) {
  Gates gates;
  TestQueue q(Limits{2, 4});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Submit(gates.Job(i)));

  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 8, 2, 2); }));
  gates.LetRelease(0);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 7, 3, 2); }));
  gates.LetRelease(1);
  gates.LetRelease(2);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 6, 4, 1); })) << "four in flight at most";
  gates.LetRelease(3);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 6, 4, 0); }));
  EXPECT_LE(q.counts().workers, 4);

  gates.LetEnd(1);
  ASSERT_TRUE(Eventually([&] { return CountsAre(q, 5, 4, 1); })) << "an end lets the next start";
  EXPECT_EQ(gates.Started().size(), 5u);

  gates.LetEverythingThrough();
  ASSERT_TRUE(Eventually([&] { return gates.EndedCount() == 10; }));
  EXPECT_LE(q.counts().workers, 4);
}

TEST(TestQueueTest, StartsJobsInArrivalOrder) {
  for (int startups : {1, 3}) {
    SCOPED_TRACE("start-ups " + std::to_string(startups));
    Gates gates;
    gates.LetEverythingThrough();
    std::vector<int> expected;
    {
      TestQueue q(Limits{startups, 8});
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(q.Submit(gates.Job(i)));
        expected.push_back(i);
      }
      ASSERT_TRUE(Eventually([&] { return gates.EndedCount() == 50; }));
    }
    const std::vector<int> started = gates.Started();
    ASSERT_EQ(started.size(), 50u);
    if (startups == 1) {
      EXPECT_EQ(started, expected);
    } else {
      // A job records its start while it holds a start-up slot, and a job taken earlier that
      // has not recorded its start yet still holds one. So when a job records its start, at most
      // startups - 1 of the jobs that came before it have not: none overtakes more than that.
      // (How late a taken job records its start is up to the scheduler, so that is not bounded.)
      std::vector<bool> seen(started.size(), false);
      for (size_t k = 0; k < started.size(); ++k) {
        const int job = started[k];
        const auto overtaken = std::count(seen.begin(), seen.begin() + job, false);
        EXPECT_LT(overtaken, startups) << "job " << job << " at position " << k;
        seen[static_cast<size_t>(job)] = true;
      }
    }
  }
}

TEST(TestQueueTest, StartupSlotComesBackWhenAJobEndsWithoutReleasingIt) {
  TestQueue q(Limits{1, 4});
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Submit([&](StartupSlot&) { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 5; }));
}

TEST(TestQueueTest, CloseDropsWaitingJobsUnrunAndRefusesNewOnes) {
  Gates gates;
  auto dropped = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    TestQueue q(Limits{1, 1});
    ASSERT_TRUE(q.Submit(gates.Job(0)));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(q.Submit([&ran, dropped](StartupSlot&) { ++ran; }));
    }
    ASSERT_TRUE(Eventually([&] { return CountsAre(q, 5, 1, 1); }));
    EXPECT_EQ(dropped.use_count(), 6);
    q.Close();
    EXPECT_EQ(q.counts().waiting, 0);
    EXPECT_EQ(dropped.use_count(), 1) << "the dropped jobs are destroyed at once";
    Result<void> late = q.Submit([&ran](StartupSlot&) { ++ran; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "host is exiting");
    gates.LetEverythingThrough();  // the running job ends as it would have
  }
  EXPECT_EQ(gates.EndedCount(), 1u);
  EXPECT_EQ(ran, 0);
}

// Many short jobs reuse a few workers: threads are bounded by the jobs in flight, not by the jobs.
TEST(TestQueueTest, WorkersAreBoundedByJobsInFlight) {
  TestQueue q(Limits{2, 6});
  std::atomic<int> ran{0};
  std::atomic<int> most_workers{0};
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(q.Submit([&](StartupSlot& startup) {
      startup.Release();
      int w = q.counts().workers;
      for (int seen = most_workers; w > seen && !most_workers.compare_exchange_weak(seen, w);) {
      }
      ++ran;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 300; }));
  EXPECT_LE(most_workers, 6);
  EXPECT_GE(most_workers, 1);
}

}  // namespace
}  // namespace admission
