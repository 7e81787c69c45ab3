#include "internal/messaging/streams.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/fd.h"
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"
#include "internal/platform/wait.h"
#include "tests/toolkit/env.h"

namespace messaging {
namespace {

// More than any pipe holds, so that a writer of it must wait for a reader.
const std::string kMoreThanAPipe(size_t{1} << 20, 'x');

struct Blocking {
  const char* name;
  bool nonblocking;
} const kModes[] = {
    {"blocking", false},
#if !defined(_WIN32)  // Windows' anonymous pipes always block
    {"non-blocking", true},
#endif
};

platform::Pipe MakePipe(bool nonblocking) {
  Result<platform::Pipe> p = platform::OpenPipe();
  EXPECT_TRUE(p);
#if !defined(_WIN32)
  if (nonblocking) {
    for (int fd : {p->read.get(), p->write.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
#else
  (void)nonblocking;
#endif
  return std::move(*p);
}

std::string ReadAll(platform::Handle fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    platform::ByteCount n = platform::ReadRetry(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return got;
    } else if (errno == EAGAIN) {
      platform::WaitItem p{fd, platform::kReadable};
      platform::WaitFor(&p, 1, -1);
    } else {
      return got;
    }
  }
}

// Writes `data` whole to `fd`, or fails the test.
void Put(platform::Handle fd, std::string_view data) { ASSERT_EQ(platform::WriteAll(fd, data), 0); }

// Output that a reader takes arrives whole and in order, whatever the descriptor's mode, and the
// writer leaves the mode as it found it.
TEST(StreamsTest, WritesEverythingToAReader) {
  for (const Blocking& mode : kModes) {
    SCOPED_TRACE(mode.name);
    platform::Pipe pipe = MakePipe(mode.nonblocking);
#if !defined(_WIN32)
    const int flags = ::fcntl(pipe.write.get(), F_GETFL);
#endif
    platform::Latch exit;
    std::future<std::string> got =
        std::async(std::launch::async, [&] { return ReadAll(pipe.read.get()); });
    Result<void> w = WriteAllWaiting(pipe.write.get(), kMoreThanAPipe, exit);
    EXPECT_TRUE(w) << w.error().text;
#if !defined(_WIN32)
    EXPECT_EQ(::fcntl(pipe.write.get(), F_GETFL), flags);
#endif
    pipe.write.reset();
    EXPECT_EQ(got.get(), kMoreThanAPipe);
  }
}

// Wine reports no free room in a pipe (WriteQuotaAvailable is always 0), so there a write cannot
// be cut to what fits, and one to a full pipe waits in the system for its reader.
constexpr char kWineHasNoPipeRoom[] = "wine cannot tell a pipe's free room";

// A writer whose reader never reads gives up once the latch triggers, and once its watched input
// has ended (and the output then stands still); the input's bytes before the end stay readable.
TEST(StreamsTest, WriterWaitingForAReaderThatNeverReadsGivesUp) {
  if (toolkit::UnderWine()) GTEST_SKIP() << kWineHasNoPipeRoom;
  struct Case {
    const char* name;
    bool by_latch;
  } const cases[] = {{"exit latch", true}, {"end of the watched input", false}};
  for (const Blocking& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      platform::Pipe out = MakePipe(mode.nonblocking);
      platform::Pipe in = MakePipe(mode.nonblocking);
      platform::Latch exit;
      Input input(in.read.get(), exit);
      std::future<Result<void>> w = std::async(std::launch::async, [&] {
        return WriteAllWaiting(out.write.get(), kMoreThanAPipe, exit, &input);
      });
      Put(in.write.get(), "abc");
      if (c.by_latch) {
        exit.Trigger();
      } else {
        in.write.reset();
      }
      Result<void> r = w.get();
      ASSERT_FALSE(r);
      if (c.by_latch) {
        EXPECT_EQ(r.error().text, "write /dev/stdout: Operation canceled");
      } else {
        EXPECT_TRUE(IsEndOfInput(r.error())) << r.error().text;
        char buf[8];
        EXPECT_EQ(input.Read(buf, sizeof buf), 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_EQ(input.Read(buf, sizeof buf), 0);
      }
    }
  }
}

// A peer that has closed its end of the input but still reads gets everything.
TEST(StreamsTest, OutputThatFlowsAfterTheInputEndedIsWrittenWhole) {
  platform::Pipe out = MakePipe(false);
  platform::Pipe in = MakePipe(false);
  in.write.reset();
  platform::Latch exit;
  Input input(in.read.get(), exit);
  std::future<std::string> got =
      std::async(std::launch::async, [&] { return ReadAll(out.read.get()); });
  const std::string data(size_t{256} * 1024, 'y');
  Result<void> w = WriteAllWaiting(out.write.get(), data, exit, &input);
  EXPECT_TRUE(w) << w.error().text;
  out.write.reset();
  EXPECT_EQ(got.get(), data);
}

// Beyond its read-ahead limit a waiting writer takes in nothing more, yet still sees the input end
// behind the bytes it has not taken; every byte stays readable.
TEST(StreamsTest, WriterWithAFullReadAheadStillSeesTheInputEnd) {
  if (toolkit::UnderWine()) GTEST_SKIP() << kWineHasNoPipeRoom;
  platform::Pipe out = MakePipe(false);
  platform::Pipe in = MakePipe(false);
  platform::Latch exit;
  Input input(in.read.get(), exit);
  std::future<Result<void>> w = std::async(std::launch::async, [&] {
    return WriteAllWaiting(out.write.get(), kMoreThanAPipe, exit, &input);
  });
  // All but a page, which any pipe holds, is taken in before the write returns.
  const std::string sent(Input::kReadAheadLimit + 4096, 'r');
  ASSERT_EQ(platform::WriteAll(in.write.get(), sent), 0);
  in.write.reset();
  const bool ended = w.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  exit.Trigger();  // a writer that missed the end gives up now
  Result<void> r = w.get();
  ASSERT_TRUE(ended) << "the writer did not see the end of its input";
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEndOfInput(r.error())) << r.error().text;
}

// A writer waits for the lock that another writer holds until it comes, the latch triggers, or
// its watched input ends and the lock stays away.
TEST(StreamsTest, WaitForTheWriteLockEnds) {
  enum class End { kUnlock, kLatch, kInputEnd };
  struct Case {
    const char* name;
    End end;
  } const cases[] = {{"lock released", End::kUnlock},
                     {"exit latch", End::kLatch},
                     {"end of the watched input", End::kInputEnd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::TimedMutex mutex;
    std::unique_lock<sys::TimedMutex> held(mutex);
    platform::Pipe in = MakePipe(false);
    platform::Latch exit;
    Input input(in.read.get(), exit);
    std::future<Result<std::unique_lock<sys::TimedMutex>>> waiter =
        std::async(std::launch::async, [&] { return LockWaiting(mutex, exit, &input); });
    Put(in.write.get(), "abc");
    switch (c.end) {
      case End::kUnlock:
        held.unlock();
        break;
      case End::kLatch:
        exit.Trigger();
        break;
      case End::kInputEnd:
        in.write.reset();
        break;
    }
    Result<std::unique_lock<sys::TimedMutex>> r = waiter.get();
    if (c.end == End::kUnlock) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_TRUE((*r).owns_lock());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.end == End::kLatch) {
      EXPECT_EQ(r.error().text, "write /dev/stdout: Operation canceled");
    } else {
      EXPECT_TRUE(IsEndOfInput(r.error())) << r.error().text;
      char buf[8];
      EXPECT_EQ(input.Read(buf, sizeof buf), 3);
      EXPECT_EQ(input.Read(buf, sizeof buf), 0);
    }
  }
}

#if !defined(_WIN32)
// A non-blocking input without data is waited for, not reported as an error: the read returns
// what arrives, or gives up once the latch triggers.
TEST(StreamsTest, ReadFromANonBlockingInputWaits) {
  for (bool by_latch : {false, true}) {
    SCOPED_TRACE(by_latch ? "latch" : "data");
    platform::Pipe in = MakePipe(true);
    platform::Latch exit;
    Input input(in.read.get(), exit);
    char buf[8];
    std::future<std::pair<ssize_t, int>> n = std::async(std::launch::async, [&] {
      ssize_t k = input.Read(buf, sizeof buf);
      return std::make_pair(k, k < 0 ? errno : 0);
    });
    if (by_latch) {
      exit.Trigger();
      EXPECT_EQ(n.get(), std::make_pair(ssize_t{-1}, ECANCELED));
    } else {
      ASSERT_EQ(::write(in.write.get(), "abc", 3), 3);
      EXPECT_EQ(n.get(), std::make_pair(ssize_t{3}, 0));
      EXPECT_EQ(std::string(buf, 3), "abc");
    }
    EXPECT_NE(::fcntl(in.read.get(), F_GETFL) & O_NONBLOCK, 0);
  }
}
#endif

// While a read waits for the input, it serves a watch: when the watched descriptor turns
// readable, or, without one, at each look now and then; once served, it reads what came.
TEST(StreamsTest, ReadServesItsWatchWhileItWaits) {
  for (bool by_descriptor : {true, false}) {
    SCOPED_TRACE(by_descriptor ? "descriptor" : "look now and then");
    platform::Pipe in = MakePipe(false);
    platform::Pipe watched = MakePipe(false);
    platform::Latch exit;
    Input input(in.read.get(), exit);
    int served = 0;
    input.SetWatch({[&] {
                      if (served > 0) return platform::kNoHandle;
                      return by_descriptor ? watched.read.get() : Input::kLookNowAndThen;
                    },
                    [&] {
                      ++served;
                      Put(in.write.get(), "abc");
                    }});
    if (by_descriptor) {
      Put(watched.write.get(), "!");
    }
    char buf[8];
    ASSERT_EQ(input.Read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(served, 1);
  }
}

}  // namespace
}  // namespace messaging
