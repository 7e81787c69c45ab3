#include "internal/platform/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/latch.h"

namespace platform {
namespace {

// A pipe whose ends the test closes as a case needs.
Pipe MakePipe() {
  Result<Pipe> pipe = OpenPipe();
  EXPECT_TRUE(pipe) << pipe.error().text;
  return pipe ? std::move(*pipe) : Pipe{};
}

TEST(WaitForTest, ReportsInputRoomAndTheEndsOfAPipe) {
  {
    SCOPED_TRACE("nothing to read: the time runs out, nothing is reported");
    Pipe pipe = MakePipe();
    WaitItem item{pipe.read.get(), kReadable};
    EXPECT_EQ(WaitFor(&item, 1, 0), 0);
    EXPECT_EQ(item.got, 0u);
  }
  {
    SCOPED_TRACE("a byte waits: readable");
    Pipe pipe = MakePipe();
    ASSERT_EQ(WriteOnce(pipe.write.get(), "x", 1), 1);
    WaitItem item{pipe.read.get(), kReadable};
    EXPECT_EQ(WaitFor(&item, 1, 1000), 1);
    EXPECT_NE(item.got & kReadable, 0u);
  }
  {
    SCOPED_TRACE("the writer has gone: a hang-up, asked for alone");
    Pipe pipe = MakePipe();
    pipe.write.reset();
    WaitItem item{pipe.read.get(), kHangUp};
    EXPECT_EQ(WaitFor(&item, 1, 1000), 1);
    EXPECT_NE(item.got & kHangUp, 0u);
  }
  {
    SCOPED_TRACE("the writer has gone with a byte still waiting: a hang-up all the same");
    Pipe pipe = MakePipe();
    ASSERT_EQ(WriteOnce(pipe.write.get(), "x", 1), 1);
    pipe.write.reset();
    WaitItem item{pipe.read.get(), kHangUp};
    EXPECT_EQ(WaitFor(&item, 1, 1000), 1);
    EXPECT_NE(item.got & kHangUp, 0u);
  }
  {
    SCOPED_TRACE("an empty pipe has room; the reader's end does not turn ready");
    Pipe pipe = MakePipe();
    WaitItem items[2] = {{pipe.write.get(), kWritable}, {pipe.read.get(), kReadable}};
    EXPECT_EQ(WaitFor(items, 2, 1000), 1);
    EXPECT_NE(items[0].got & kWritable, 0u);
    EXPECT_EQ(items[1].got, 0u);
  }
  {
    SCOPED_TRACE("the reader has gone: the writer's end reports it");
    Pipe pipe = MakePipe();
    pipe.read.reset();
    WaitItem item{pipe.write.get(), kWritable};
    EXPECT_EQ(WaitFor(&item, 1, 1000), 1);
    EXPECT_NE(item.got, 0u);
  }
  {
    SCOPED_TRACE("an item without a handle is left out");
    WaitItem item{kNoHandle, kReadable};
    EXPECT_EQ(WaitFor(&item, 1, 0), 0);
    EXPECT_EQ(item.got, 0u);
  }
}

TEST(WaitForTest, WithoutATimeLimitWakesForAPipesInput) {
  Pipe pipe = MakePipe();
  std::thread writer([&] { EXPECT_EQ(WriteOnce(pipe.write.get(), "x", 1), 1); });
  WaitItem item{pipe.read.get(), kReadable};
  EXPECT_EQ(WaitFor(&item, 1, -1), 1);
  EXPECT_NE(item.got & kReadable, 0u);
  writer.join();
}

TEST(WaitForTest, WaitsForMoreItemsThanItKeepsOnItsStack) {
  Pipe pipes[6] = {MakePipe(), MakePipe(), MakePipe(), MakePipe(), MakePipe(), MakePipe()};
  ASSERT_EQ(WriteOnce(pipes[5].write.get(), "x", 1), 1);
  WaitItem items[6];
  for (int i = 0; i < 6; ++i) items[i] = WaitItem{pipes[i].read.get(), kReadable};
  EXPECT_EQ(WaitFor(items, 6, 1000), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[i].got, 0u) << i;
  EXPECT_NE(items[5].got & kReadable, 0u);
}

// More latches than one system wait takes at once (64 on Windows): the last one's trigger still
// wakes the wait. The trigger is aimed at the wait's sleep by a pause; the answer is the same
// if it comes before.
TEST(WaitForTest, WakesForTheLastOfManyLatches) {
  constexpr size_t kCount = 70;
  std::vector<std::unique_ptr<Latch>> latches;
  std::vector<WaitItem> items;
  for (size_t i = 0; i < kCount; ++i) {
    latches.push_back(std::make_unique<Latch>());
    ASSERT_NE(latches.back()->fd(), kNoHandle) << i;
    items.push_back(WaitItem{latches.back()->fd(), kReadable});
  }
  std::thread trigger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    latches.back()->Trigger();
  });
  EXPECT_EQ(WaitFor(items.data(), items.size(), -1), 1);
  trigger.join();
  for (size_t i = 0; i + 1 < kCount; ++i) EXPECT_EQ(items[i].got, 0u) << i;
  EXPECT_NE(items.back().got & kReadable, 0u);
}

// One descriptor in two items: each gets its answer, and the wait neither fails nor returns early.
TEST(WaitForTest, TakesTheSameDescriptorTwice) {
  Latch latch;
  ASSERT_NE(latch.fd(), kNoHandle);
  WaitItem items[2] = {{latch.fd(), kReadable}, {latch.fd(), kReadable}};
  EXPECT_EQ(WaitFor(items, 2, 20), 0);
  latch.Trigger();
  EXPECT_EQ(WaitFor(items, 2, 1000), 2);
  EXPECT_NE(items[0].got & kReadable, 0u);
  EXPECT_NE(items[1].got & kReadable, 0u);
}

}  // namespace
}  // namespace platform
