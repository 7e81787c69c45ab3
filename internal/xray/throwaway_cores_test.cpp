// Test cores started and ended from several threads at once, next to the long-lived core.
#include "internal/xray/throwaway_cores.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/xray/manager.h"
#include "internal/xray/temp_install_test.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"

namespace xray {
namespace {

class TestCoresTest : public TempInstallTest {
 protected:
  // The pids of every fake core that has written its report so far.
  std::set<pid_t> ReportedPids() const {
    std::set<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(reports_)) {
      if (e.path().extension() != ".report") continue;
      pids.insert(ReportedPid(e.path().stem()));  // "config_test_N.json"
    }
    return pids;
  }

  // Starts `n` test cores from `n` threads at once; ASSERTs that all started.
  std::vector<TestCore> StartConcurrently(int n) {
    std::vector<std::optional<Result<TestCore>>> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, &results, i] { results[i].emplace(StartTestCore()); });
    }
    for (std::thread& t : threads) t.join();
    std::vector<TestCore> cores;
    for (auto& r : results) {
      Result<TestCore>& started = *r;
      EXPECT_TRUE(started) << started.error().text;
      if (started) cores.push_back(*started);
    }
    return cores;
  }

  void EndAllScenario();
};

TEST_F(TestCoresTest, ConcurrentTestCoresAreIndependent) {
  InstallCore();
  constexpr int kCores = 4;
  std::vector<TestCore> cores;
  std::thread starter([&] { cores = StartConcurrently(kCores); });
  // The loop thread starts and stops its core meanwhile.
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> port = StartCore();
    EXPECT_TRUE(port) << port.error().text;
  }
  starter.join();
  ASSERT_EQ(cores.size(), static_cast<size_t>(kCores));
  Stop();

  std::set<int64_t> ports;
  std::vector<pid_t> pids;
  for (const TestCore& core : cores) {
    ports.insert(core.port);
    pids.push_back(ReportedPid("config_test_" + std::to_string(core.port) + ".json"));
    EXPECT_TRUE(toolkit::Connects(core.port)) << "Stop ended a test core";
    EXPECT_TRUE(std::filesystem::exists(TestConfig(core.port)));
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCores));

  cores[0].cleanup();
  EXPECT_TRUE(toolkit::Reaped(pids[0]));
  EXPECT_FALSE(toolkit::Connects(cores[0].port));
  EXPECT_FALSE(std::filesystem::exists(TestConfig(cores[0].port)));
  for (int i = 1; i < kCores; ++i) {
    EXPECT_TRUE(toolkit::Connects(cores[i].port));
    EXPECT_TRUE(std::filesystem::exists(TestConfig(cores[i].port)));
  }

  std::vector<std::thread> cleaners;
  for (int i = 1; i < kCores; ++i) cleaners.emplace_back(cores[i].cleanup);
  for (std::thread& t : cleaners) t.join();
  for (pid_t pid : pids) EXPECT_TRUE(toolkit::Reaped(pid));
  EXPECT_TRUE(TestConfigsLeft().empty());
}

// Whether CloseAndTakeAll, run on a thread of its own, returns while busy work is under way.
class Closer {
 public:
  explicit Closer(TestCoreRegistry& registry)
      : thread_([this, &registry] {
          taken_ = registry.CloseAndTakeAll();
          done_ = true;
        }) {}
  ~Closer() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether it has returned within `wait`: a short wait shows that it blocks, a long one (a
  // bound for a failing test only) that it does not.
  bool ReturnsWithin(std::chrono::milliseconds wait) {
    return toolkit::Eventually([this] { return done_.load(); }, wait);
  }
  std::map<pid_t, std::string> Taken() {
    thread_.join();
    return taken_;
  }

 private:
  std::atomic<bool> done_{false};
  std::map<pid_t, std::string> taken_;
  std::thread thread_;
};

TEST(TestCoreRegistryTest, ClosingWaitsForBusyWork) {
  struct Case {
    const char* name;
    bool start_busy;  // a start between Enter and Leave, else a cleanup after TakeToEnd
  } cases[] = {{"start", true}, {"cleanup", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCoreRegistry registry;
    registry.Add(100, "/x/config_test_1.json");
    if (c.start_busy) {
      ASSERT_TRUE(registry.Enter());
      registry.Add(101, "/x/config_test_2.json");
    } else {
      ASSERT_TRUE(registry.TakeToEnd(100));
      EXPECT_FALSE(registry.TakeToEnd(100)) << "a core is ended once";
    }
    Closer closer(registry);
    EXPECT_FALSE(closer.ReturnsWithin(std::chrono::milliseconds(50)));
    registry.Leave();
    std::map<pid_t, std::string> taken = closer.Taken();
    EXPECT_EQ(taken.size(), c.start_busy ? 2u : 0u);
    EXPECT_FALSE(registry.Enter()) << "no start after the host's exit has begun";
    EXPECT_FALSE(registry.TakeToEnd(101));
    std::optional<Error> end = registry.TakeIfExited(101);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text, "host is exiting");
  }
}

TEST(TestCoreRegistryTest, ClosingWithoutBusyWorkReturnsAtOnce) {
  TestCoreRegistry registry;
  ASSERT_TRUE(registry.Enter());
  registry.Leave();
  Closer closer(registry);
  EXPECT_TRUE(closer.ReturnsWithin(std::chrono::seconds(30)));
}

// EndAllTestCores closes the registry for good, so it runs in a child process of its own.
void TestCoresTest::EndAllScenario() {
  InstallCore();
  constexpr int kRunning = 6;
  std::vector<TestCore> running = StartConcurrently(kRunning);
  ASSERT_EQ(running.size(), static_cast<size_t>(kRunning));

  // One more test core is still inside its start when the host exits.
  SetMode("never");
  std::optional<Result<TestCore>> pending;
  std::thread starter([&] { pending.emplace(StartTestCore()); });
  toolkit::Eventually([&] { return ReportedPids().size() >= kRunning + 1; });
  const std::set<pid_t> pids = ReportedPids();
  ASSERT_EQ(pids.size(), static_cast<size_t>(kRunning + 1));

  // Cleanups racing with the host's exit: each core is ended once, by whoever gets there first,
  // and EndAllTestCores returns only when nothing is left of any of them.
  std::atomic<int> cleaning{0};
  std::vector<std::thread> cleaners;
  for (int i = 0; i < kRunning / 2; ++i) {
    cleaners.emplace_back([&cleaning, cleanup = running[i].cleanup] {
      ++cleaning;
      cleanup();
    });
  }
  while (cleaning < kRunning / 2) std::this_thread::yield();
  EndAllTestCores();
  for (pid_t pid : pids) EXPECT_TRUE(toolkit::Reaped(pid)) << pid;
  EXPECT_TRUE(TestConfigsLeft().empty());
  for (std::thread& t : cleaners) t.join();
  starter.join();

  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().text, "failed to start xray: host is exiting");
  for (const TestCore& core : running) EXPECT_FALSE(toolkit::Connects(core.port));
  for (TestCore& core : running) core.cleanup();  // nothing left to do

  SetMode("listen");
  Result<TestCore> late = StartTestCore();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "failed to start xray: host is exiting");
  EXPECT_TRUE(TestConfigsLeft().empty());
  EXPECT_EQ(ReportedPids(), pids) << "a core was spawned after the host's exit began";
}

TEST_F(TestCoresTest, EndAllEndsEveryTestCore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndAllScenario();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace xray
