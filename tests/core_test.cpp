// START, STOP and TEST through the real executable with the real proxy core (RealCorePath(),
// linked as bin/xray in a temporary install directory).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core_fixture.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;
using std::chrono::milliseconds;

TEST_F(CoreTest, StartServesTheOutboundAndStopEndsIt) {
  HttpServer site(200, "hello from the site");
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  ASSERT_GT(start.Port, 0);
  EXPECT_EQ(start.Id, "1");
  Result<std::string> page = SocksGet(start.Port, "wexo-e2e.test", "/hello");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_NE(page->find("hello from the site"), std::string::npos) << *page;
  ASSERT_EQ(Cores().size(), 1u);
  EXPECT_NE(Log().find("Xray Started on port: " + std::to_string(start.Port) + "\n"),
            std::string::npos);

  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(host.ReadFrame(), R"({"id":"2","cmd":"STOP","status":"ok"})");
  EXPECT_FALSE(Connects(start.Port));
  EXPECT_TRUE(Cores().empty());
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, SecondStartReplacesTheFirstCore) {
  HttpServer site;
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  Message first = Decode(host.ReadFrame());
  ASSERT_EQ(first.Status, "ok");
  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  host.SendFrame(Request("2", "START", RedirectOutbound(site.port())));
  Message second = Decode(host.ReadFrame());
  ASSERT_EQ(second.Status, "ok");
  EXPECT_NE(first.Port, second.Port);
  auto now = Cores();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].first, cores[0].first);
  EXPECT_NE(ReadFile(install_ + "/config/config_run.json")
                .find("\"port\": " + std::to_string(second.Port) + ","),
            std::string::npos);
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty()) << "end of input stops the long-lived core";
}

TEST_F(CoreTest, StartFailures) {
  struct Case {
    const char* name;
    std::string config;
    std::string error_prefix;
  } cases[] = {
      {"number beyond a double", "1e400",
       "invalid outbound json: number 1e400 out of range of a double"},
      {"core rejects the configuration", "null", "failed to start xray: core exited with status "},
  };
  HttpServer site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Options());
    host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
    ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
    host.SendFrame(Request("2", "START", c.config));
    Message reply = Decode(host.ReadFrame());
    EXPECT_EQ(reply.Status, "error");
    EXPECT_EQ(reply.Error.substr(0, c.error_prefix.size()), c.error_prefix) << reply.Error;
    EXPECT_EQ(reply.Port, 0);
    EXPECT_NE(Log().find("Xray Start Error: " + reply.Error + "\n"), std::string::npos);
    EXPECT_TRUE(Cores().empty()) << "a failed START leaves no core running";
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
}

TEST_F(CoreTest, MissingCoreExecutable) {
  std::filesystem::remove(install_ + "/bin/xray");
  Host host(Options());
  host.SendFrame(Request("1", "START", "{}"));
  Message reply = Decode(host.ReadFrame());
  EXPECT_EQ(reply.Status, "error");
  EXPECT_EQ(reply.Error.rfind("failed to start xray: ", 0), 0u) << reply.Error;
  EXPECT_TRUE(FileExists(install_ + "/config/config_run.json"));
  host.SendFrame(Request("2", "TEST", "{}"));
  reply = Decode(host.ReadFrame());
  EXPECT_EQ(reply.Status, "error");
  EXPECT_EQ(reply.Error.rfind("failed to start xray: ", 0), 0u) << reply.Error;
  EXPECT_TRUE(TestConfigs().empty());
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, TestReplies) {
  struct Case {
    const char* name;
    int site_status;  // 0: a site that never answers
    std::string outbound;
    std::string status;
    std::string error;  // for "error": the whole text, or its start when it ends in "*"
  } cases[] = {
      {"204", 204, "", "ok", ""},
      {"200", 200, "", "ok", ""},
      {"404", 404, "", "error", "HTTP 404"},
      {"blackhole", 204, R"({"protocol":"blackhole"})", "error",
       "Get \"http://www.gstatic.com/generate_204\": *"},
      {"outbound the reader refuses", 204, "[1e400]", "error",
       "invalid outbound json: number 1e400 out of range of a double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer site(c.site_status);
    Host host(Options());
    host.SendFrame(
        Request("t", "TEST", c.outbound.empty() ? RedirectOutbound(site.port()) : c.outbound));
    Message reply = Decode(host.ReadFrame());
    EXPECT_EQ(reply.Id, "t");
    EXPECT_EQ(reply.Cmd, "TEST");
    EXPECT_EQ(reply.Status, c.status) << reply.Error;
    if (c.status == "ok") {
      EXPECT_GE(DataInt(reply), 0);
      EXPECT_EQ(site.Requests().size(), 1u);
    } else if (c.error.back() == '*') {
      EXPECT_EQ(reply.Error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << reply.Error;
    } else {
      EXPECT_EQ(reply.Error, c.error);
    }
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_TRUE(Cores().empty());
    EXPECT_TRUE(TestConfigs().empty());
  }
}

TEST_F(CoreTest, TestTimesOutAfterFiveSeconds) {
  HttpServer silent(0);
  Host host(Options());
  auto t0 = std::chrono::steady_clock::now();
  host.SendFrame(Request("slow", "TEST", RedirectOutbound(silent.port())));
  Message reply = Decode(host.ReadFrame(milliseconds(15000)));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(reply.Status, "error");
  EXPECT_EQ(reply.Error.rfind(
                "Get \"http://www.gstatic.com/generate_204\": Operation timed out after 5", 0),
            0u)
      << reply.Error;
  EXPECT_GE(elapsed, milliseconds(5000));
  EXPECT_LT(elapsed, milliseconds(8000));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

TEST_F(CoreTest, TestIsTimedToTheHeaders) {
  // The body would come after the 5-second limit: a test that waited for it would time out.
  ScriptedHttpServer site(
      {{"/generate_204",
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", milliseconds(7000), "hello"}}});
  Host host(Options());
  host.SendFrame(Request("t", "TEST", RedirectOutbound(site.port())));
  Message reply = Decode(host.ReadFrame(milliseconds(15000)));
  EXPECT_EQ(reply.Status, "ok") << reply.Error;
  EXPECT_LT(DataInt(reply), 5000);
  EXPECT_EQ(site.Paths(), std::vector<std::string>{"/generate_204"});
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

TEST_F(CoreTest, PingIsAnsweredWhileATestRuns) {
  HttpServer site;
  Host host(Options());
  host.SendFrame(Request("t", "TEST", RedirectOutbound(site.port())));
  host.SendFrame(Request("p", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Id, "p");
  Message test = Decode(host.ReadFrame());
  EXPECT_EQ(test.Id, "t");
  EXPECT_EQ(test.Status, "ok") << test.Error;
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, TwentyConcurrentTests) {
  HttpServer site;
  Host host(Options());
  for (int i = 0; i < 20; ++i)
    host.SendFrame(Request("t" + std::to_string(i), "TEST", RedirectOutbound(site.port())));
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    Message reply = Decode(host.ReadFrame(milliseconds(20000)));
    EXPECT_EQ(reply.Status, "ok") << reply.Error;
    ids.insert(reply.Id);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(site.Requests().size(), 20u);
  // The last reply is written before its core is torn down: wait for the cleanups.
  Eventually([this] { return Cores().empty() && TestConfigs().empty(); });
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(TestConfigs().empty());
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, EndOfInputDuringTestsLeavesNothingBehind) {
  HttpServer silent(0);
  Host host(Options());
  for (int i = 0; i < 5; ++i)
    host.SendFrame(Request("t" + std::to_string(i), "TEST", RedirectOutbound(silent.port())));
  // Every test's core runs: the silent site has all five requests.
  ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == 5; }));
  host.CloseStdin();
  EXPECT_EQ(host.ReadRest(milliseconds(2000)), "") << "no test reply after the end of input";
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(TestConfigs().empty());
}

// The cores open descriptors of their own (sockets, epoll); none of them may be one the host has
// open: not its channel pipes, not its log, not the descriptor the browser handed it, not a
// socket of a running test.
TEST_F(CoreTest, CoresInheritNoDescriptorOfTheHost) {
  HttpServer site;
  HttpServer silent(0);
  HostOptions o = Options();
  o.extra_fd3 = tmp_ / "browser-fd3";
  Host host(o);
  for (int i = 0; i < 3; ++i)
    host.SendFrame(Request("t" + std::to_string(i), "TEST", RedirectOutbound(silent.port())));
  // The tests' requests are in flight: the silent site has all three.
  ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == 3; }));
  host.SendFrame(Request("s", "START", RedirectOutbound(site.port())));
  Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok");
  std::map<int, std::string> host_fds = OpenDescriptors(host.pid());
  ASSERT_EQ(host_fds[3], std::filesystem::canonical(tmp_ / "browser-fd3").string());
  // The long-lived core, and one or more test cores: tests that wait together share one.
  auto cores = Cores();
  ASSERT_GE(cores.size(), 2u);
  for (const auto& [pid, cmd] : cores) {
    SCOPED_TRACE(cmd);
    std::map<int, std::string> fds = OpenDescriptors(pid);
    // A core started from a file with capabilities is not dumpable: only root may look.
    if (fds.empty()) GTEST_SKIP() << "this user cannot read the core's descriptors";
    EXPECT_EQ(fds[0], "/dev/null");
    for (const auto& [fd, target] : fds) {
      if (fd <= 2) continue;
      for (const auto& [host_fd, host_target] : host_fds) {
        EXPECT_NE(target, host_target) << "core fd " << fd << " is the host's fd " << host_fd;
      }
    }
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, TerminationSignalStopsTheCore) {
  HttpServer site;
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
  ::kill(host.pid(), SIGTERM);
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(Cores().empty());
}

TEST_F(CoreTest, CoreKilledFromOutside) {
  HttpServer site;
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  ::kill(cores[0].first, SIGKILL);
  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.SendFrame(Request("3", "START", RedirectOutbound(site.port())));
  Message again = Decode(host.ReadFrame());
  EXPECT_EQ(again.Status, "ok") << again.Error;
  EXPECT_TRUE(Connects(again.Port));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

TEST_F(CoreTest, BlockedConfigFolderGivesClearErrors) {
  WriteFile(install_ + "/config", "not a folder");
  Host host(Options());
  host.SendFrame(Request("1", "START", "{}"));
  Message start = Decode(host.ReadFrame());
  EXPECT_EQ(start.Status, "error");
  EXPECT_NE(start.Error.find(install_ + "/config"), std::string::npos) << start.Error;
  host.SendFrame(Request("2", "TEST", "{}"));
  Message test = Decode(host.ReadFrame());
  EXPECT_EQ(test.Status, "error");
  EXPECT_NE(test.Error.find(install_ + "/config"), std::string::npos) << test.Error;
  host.SendFrame(Request("3", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "pong");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CoreTest, WriteFailureLeavesTheCoreRunning) {
  HttpServer site;
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.CloseStdout();
  host.SendFrame(Request("2", "PING"));
  EXPECT_EQ(host.Wait(), 0);
  auto cores = Cores();
  EXPECT_EQ(cores.size(), 1u) << "a host that cannot write leaves its proxy to the user";
  for (const auto& [pid, cmd] : cores) ::kill(pid, SIGKILL);
}

// bin/xray may be a script that starts the real core as a child of its own (no exec), e.g. to
// set its environment: the listener in the script's process group is the core's.
TEST_F(CoreTest, CoreBehindAWrapperScript) {
  std::filesystem::remove(install_ + "/bin/xray");
  WriteFile(install_ + "/bin/xray",
            "#!/bin/sh\nXRAY_LOCATION_ASSET=/nonexistent \"" + RealCorePath() + "\" \"$@\"\n",
            0755);
  HttpServer site(200, "hello through the wrapper");
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  Result<std::string> page = SocksGet(start.Port, "wexo-e2e.test", "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_NE(page->find("hello through the wrapper"), std::string::npos) << *page;
  host.SendFrame(Request("2", "TEST", RedirectOutbound(site.port())));
  Message test = Decode(host.ReadFrame());
  EXPECT_EQ(test.Status, "ok") << test.Error;
  host.SendFrame(Request("3", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  EXPECT_FALSE(Connects(start.Port));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return Cores().empty(); }));
}

}  // namespace
