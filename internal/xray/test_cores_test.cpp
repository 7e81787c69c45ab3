// Test cores started and ended from several threads at once, next to the long-lived core.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/xray/manager.h"
#include "internal/xray/test_support.h"

namespace xray {
namespace {

class TestCoresTest : public CoreTest {
 protected:
  // The pids of every fake core that has written its report so far.
  std::set<pid_t> ReportedPids() const {
    std::set<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(reports_)) {
      std::string config_name = e.path().stem();  // "config_test_N.json"
      pids.insert(ReportedPid(config_name));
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
  EXPECT_TRUE(Stop());

  std::set<int64_t> ports;
  std::vector<pid_t> pids;
  for (const TestCore& core : cores) {
    ports.insert(core.port);
    pids.push_back(ReportedPid("config_test_" + std::to_string(core.port) + ".json"));
    EXPECT_TRUE(Connects(core.port)) << "Stop ended a test core";
    EXPECT_TRUE(std::filesystem::exists(TestConfig(core.port)));
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCores));

  cores[0].cleanup();
  EXPECT_TRUE(Reaped(pids[0]));
  EXPECT_FALSE(Connects(cores[0].port));
  EXPECT_FALSE(std::filesystem::exists(TestConfig(cores[0].port)));
  for (int i = 1; i < kCores; ++i) {
    EXPECT_TRUE(Connects(cores[i].port));
    EXPECT_TRUE(std::filesystem::exists(TestConfig(cores[i].port)));
  }

  std::vector<std::thread> cleaners;
  for (int i = 1; i < kCores; ++i) cleaners.emplace_back(cores[i].cleanup);
  for (std::thread& t : cleaners) t.join();
  for (pid_t pid : pids) EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(TestConfigsLeft().empty());
}

// EndAllTestCores closes the registry for good, so it runs in a child process of its own.
void TestCoresTest::EndAllScenario() {
  InstallCore();
  std::vector<TestCore> running = StartConcurrently(3);
  ASSERT_EQ(running.size(), 3u);

  // One more test core is still inside its start when the host exits.
  SetMode("never");
  std::optional<Result<TestCore>> pending;
  std::thread starter([&] { pending.emplace(StartTestCore()); });
  for (int i = 0; i < 500 && ReportedPids().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::set<pid_t> pids = ReportedPids();
  ASSERT_EQ(pids.size(), 4u);

  // A cleanup racing with the host's exit ends its core once, whoever gets there first.
  std::thread cleaner(running[0].cleanup);
  EndAllTestCores();
  cleaner.join();
  starter.join();

  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().text, "failed to start xray: host is exiting");
  for (pid_t pid : pids) EXPECT_TRUE(Reaped(pid)) << pid;
  for (const TestCore& core : running) EXPECT_FALSE(Connects(core.port));
  EXPECT_TRUE(TestConfigsLeft().empty());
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
