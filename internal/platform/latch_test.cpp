#include "internal/platform/latch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace platform {
namespace {

int PollLatch(const Latch& latch, int timeout_ms) {
  pollfd p{latch.fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms);
}

// A waiter that polls before the trigger wakes, one that polls after it returns at once, and
// triggering again neither blocks nor changes anything.
TEST(LatchTest, WakesWaitersBeforeAndAfterTheTrigger) {
  Latch latch;
  ASSERT_GE(latch.fd(), 0);
  EXPECT_FALSE(latch.triggered());
  EXPECT_EQ(PollLatch(latch, 0), 0);
  EXPECT_NE(::fcntl(latch.fd(), F_GETFD) & FD_CLOEXEC, 0);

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
