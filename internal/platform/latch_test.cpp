#include "internal/platform/latch.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/wait.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace platform {
namespace {

int PollLatch(const Latch& latch, int timeout_ms) {
  WaitItem item{latch.fd(), kReadable};
  return WaitFor(&item, 1, timeout_ms);
}

// A waiter that polls before the trigger wakes, one that polls after it returns at once, and
// triggering again neither blocks nor changes anything.
TEST(LatchTest, WakesWaitersBeforeAndAfterTheTrigger) {
  Latch latch;
  ASSERT_NE(latch.fd(), kNoHandle);
  EXPECT_FALSE(latch.triggered());
  EXPECT_EQ(PollLatch(latch, 0), 0);
#if !defined(_WIN32)
  EXPECT_NE(::fcntl(latch.fd(), F_GETFD) & FD_CLOEXEC, 0);
#endif

  int woke = -1;
  std::thread waiter([&] { woke = PollLatch(latch, -1); });
  latch.Trigger();
  waiter.join();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(latch.triggered());
  for (int i = 0; i < 100000; ++i) latch.Trigger();  // far more than a pipe holds
  EXPECT_EQ(PollLatch(latch, -1), 1);
}

}  // namespace
}  // namespace platform
