// The real proxy core (toolkit::RealCorePath()) started through Start and StartTest: a request
// through its SOCKS5 port reaches a local HTTP server.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/xray/manager.h"
#include "internal/xray/temp_install_test.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace xray {
namespace {

constexpr char kBody[] = "hello from the far side";

class RealCoreTest : public TempInstallTest {
 protected:
  void SetUp() override {
    if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
    InstallCore(toolkit::RealCorePath());
  }

  // A request through the core's port reaches `server`, which the outbound redirects to.
  static void ExpectProxied(int64_t socks_port, const toolkit::HttpServer& server) {
    const std::string request = "GET /probe HTTP/1.0\r\nHost: wexo-e2e.test\r\n\r\n";
    Result<std::string> response = toolkit::SocksFetch(socks_port, "wexo-e2e.test", 80, request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *response;
    EXPECT_NE(response->find(kBody), std::string::npos) << *response;
    EXPECT_EQ(server.Requests(), std::vector<std::string>{request});
  }
};

TEST_F(RealCoreTest, StartCarriesTrafficUntilStop) {
  toolkit::HttpServer server(200, kBody);
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> port = Start(install_, toolkit::RedirectOutbound(server.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(port) << port.error().text;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  RecordProperty("start_ms", std::to_string(ms));
  std::fprintf(stderr, "Start of the real core until ready: %.1f ms\n", ms);
  ASSERT_TRUE(coreProcess);
  const pid_t pid = coreProcess->pid();

  ExpectProxied(*port, server);

  Stop();
  EXPECT_TRUE(toolkit::Reaped(pid));
  EXPECT_FALSE(toolkit::Connects(*port));
}

TEST_F(RealCoreTest, TestCoreCarriesTrafficUntilCleanup) {
  toolkit::HttpServer server(200, kBody);
  Result<TestCore> test = StartTest(install_, toolkit::RedirectOutbound(server.port()));
  ASSERT_TRUE(test) << test.error().text;

  ExpectProxied(test->port, server);

  test->cleanup();
  EXPECT_FALSE(toolkit::Connects(test->port));
  EXPECT_TRUE(TestConfigsLeft().empty());
}

// Tests started together share one core, each on its own port that reaches its own outbound. An
// outbound the core refuses fails alone: the others start again without it. The core ends once
// every test is done with it.
TEST_F(RealCoreTest, TestsStartedTogetherShareACoreEachWithItsOwnOutbound) {
  std::vector<std::unique_ptr<toolkit::HttpServer>> servers;
  std::vector<std::string> outbounds;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<toolkit::HttpServer>(200, kBody));
    outbounds.push_back(toolkit::RedirectOutbound(servers.back()->port()));
  }
  outbounds.insert(outbounds.begin() + 2, R"({"protocol":"no-such-protocol","tag":"proxy"})");
  const std::vector<std::string_view> views(outbounds.begin(), outbounds.end());

  std::vector<Result<TestCore>> tests = StartTests(install_, views);
  ASSERT_EQ(tests.size(), 5u);
  ASSERT_FALSE(tests[2]);
  EXPECT_EQ(tests[2].error().text.rfind("failed to start xray: core exited with status ", 0), 0u)
      << tests[2].error().text;
  std::vector<TestCore> started;
  for (size_t i : {0u, 1u, 3u, 4u}) {
    ASSERT_TRUE(tests[i]) << i << ": " << tests[i].error().text;
    started.push_back(*tests[i]);
  }
  for (size_t k = 0; k < started.size(); ++k) {
    SCOPED_TRACE(k);
    ExpectProxied(started[k].port, *servers[k]);
  }
  const std::vector<std::pair<pid_t, std::string>> cores =
      toolkit::ProcessesMentioning(install_ + "/config/");
  EXPECT_LT(cores.size(), 4u) << "tests that start together share cores";

  started[0].cleanup();
  started[3].cleanup();
  EXPECT_TRUE(toolkit::Connects(started[1].port)) << "a shared core serves until its last test";
  started[1].cleanup();
  started[2].cleanup();
  for (const TestCore& t : started) EXPECT_FALSE(toolkit::Connects(t.port));
  for (const auto& [pid, cmd] : cores) EXPECT_TRUE(toolkit::Reaped(pid)) << cmd;
  EXPECT_TRUE(TestConfigsLeft().empty());
}

}  // namespace
}  // namespace xray
