/*
 * Checks the limit arithmetic against a table of CPU and descriptor counts, and the raising of the
 * descriptor limit against real process limits. The first test calls DefaultLimits directly and
 * touches no system state. The second runs its cases in forked children through RaiseIn, so the
 * test process keeps its own limits, and compares both the reported and the effective value.
 */
#include "internal/latency/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace latency {
namespace {

TEST(LimitsTest, DefaultsFollowCpusWithinBoundsAndDescriptors) {
  struct Case {
    const char* name;
    int cpus;
    uint64_t descriptors;
    int startups;
    int in_flight;
    int group;
    int spacing_us;
  } cases[] = {
      {"one cpu", 1, 4096, 1, 64, 16, 8000},
      {"two cpus", 2, 4096, 1, 128, 16, 4000},
      {"three cpus", 3, 4096, 2, 192, 16, 2666},
      {"many cpus hit both caps", 32, 4096, kMaxStartups, kMaxInFlight, 16, 250},
      {"no cpu count counts as one", 0, 4096, 1, 64, 16, 8000},
      {"descriptors bound tests in flight", 2, 64, 1, (64 - kReservedDescriptors) / 4, 8, 4000},
      {"macOS desktop default", 2, 256, 1, (256 - kReservedDescriptors) / 4, 16, 4000},
      {"too few descriptors still run one test", 4, 10, 1, 1, 1, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = DefaultLimits(c.cpus, c.descriptors);
    EXPECT_EQ(limits.startups, c.startups);
    EXPECT_EQ(limits.in_flight, c.in_flight);
    EXPECT_EQ(limits.group, c.group);
    // The spacing is an integer division that truncates: 8000 over 3 CPUs gives 2666.
    EXPECT_EQ(limits.spacing.count(), c.spacing_us);
  }
}

// Runs RaiseDescriptorLimit in a child whose limits are `soft` and `hard`; gives the soft limit
// it reports and the one in effect afterwards.
std::pair<uint64_t, uint64_t> RaiseIn(rlim_t soft, rlim_t hard) {
  // The child sends its two numbers back through this pipe, since its memory is separate after the
  // fork.
  int p[2];
  if (::pipe(p) != 0) return {0, 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{soft, hard};
    // Stays zero when setrlimit fails, which matches no expected value, so the case fails rather
    // than passing untested.
    uint64_t out[2] = {0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
      out[0] = RaiseDescriptorLimit();
      ::getrlimit(RLIMIT_NOFILE, &lim);
      out[1] = lim.rlim_cur;
    }
    (void)!::write(p[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(p[1]);
  uint64_t got[2] = {0, 0};
  (void)!::read(p[0], got, sizeof got);
  ::close(p[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return {got[0], got[1]};
}

TEST(LimitsTest, RaisesTheSoftDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    const char* name;
    rlim_t soft, hard;
    uint64_t expected;
  } cases[] = {
      {"up to the hard limit", 64, 300, 300},
      {"capped", 64, kDescriptorCap + 100, kDescriptorCap},
      {"never lowered", kDescriptorCap + 50, kDescriptorCap + 100, kDescriptorCap + 50},
      {"already there", 64, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unprivileged process cannot raise its hard limit, so the child's setrlimit would fail.
    // The skip returns from the whole test, leaving later cases unrun.
    if (own.rlim_max != RLIM_INFINITY && c.hard > own.rlim_max) {
      GTEST_SKIP() << "hard limit " << own.rlim_max << " is below the case's";
    }
    auto [reported, in_effect] = RaiseIn(c.soft, c.hard);
    EXPECT_EQ(reported, c.expected);
    EXPECT_EQ(in_effect, c.expected);
  }
}

}  // namespace
}  // namespace latency
