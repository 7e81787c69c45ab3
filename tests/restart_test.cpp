// The long-lived core ended from outside (SIGKILL, as the out-of-memory killer sends it): the host
// starts it again on the same port, within a budget, and never after STOP or its own end.

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "tests/core_fixture.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;
using std::chrono::milliseconds;

class RestartTest : public CoreTest {
 protected:
  // The one long-lived core's pid once it is not `old`; 0 when none came within the bound.
  pid_t CoreOtherThan(pid_t old) {
    pid_t found = 0;
    Eventually([&] {
      auto cores = Cores();
      found = cores.size() == 1 && cores[0].first != old ? cores[0].first : 0;
      return found != 0;
    });
    return found;
  }
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& text, size_t times = 1) {
    return Eventually([&] { return Count(text) >= times; });
  }
  std::string Restarted(int64_t port) {
    return "Core exited (core killed by signal 9); restarted on port " + std::to_string(port);
  }
  // The cores this host has recorded in config/hosts, by the pids in the records' names.
  std::set<pid_t> RecordedCores() {
    std::set<pid_t> pids;
    for (const std::string& name : NamesIn(install_ + "/config/hosts")) {
      const size_t at = name.find(".core-");
      if (at != std::string::npos) pids.insert(std::stoi(name.substr(at + 6)));
    }
    return pids;
  }
  Message Start(Host& host, const std::string& id, int site_port) {
    host.SendFrame(Request(id, "START", RedirectOutbound(site_port)));
    return Decode(host.ReadFrame());
  }
};

TEST_F(RestartTest, KilledCoreServesTheSamePortAgain) {
  HttpServer site(200, "hello again");
  Host host(Options());
  Message start = Start(host, "1", site.port());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  const pid_t first = cores[0].first;
  ::kill(first, SIGKILL);

  ASSERT_TRUE(Logged(Restarted(start.Port))) << Log();
  const pid_t second = CoreOtherThan(first);
  ASSERT_NE(second, 0);
  Result<std::string> page = SocksGet(start.Port, "wexo-e2e.test", "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_NE(page->find("hello again"), std::string::npos) << *page;
  EXPECT_EQ(RecordedCores(), std::set<pid_t>{second}) << "the records follow the new core";
  // No frame for the restart: the next one is the PING's.
  host.SendFrame(Request("p", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Id, "p");

  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(RecordedCores().empty());
}

// After STOP, or once a second START has replaced the core, the ended core is not started again.
TEST_F(RestartTest, NoRestartOfACoreTheHostEnded) {
  HttpServer site;
  Host host(Options());
  ASSERT_EQ(Start(host, "1", site.port()).Status, "ok");
  host.SendFrame(Request("2", "STOP"));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
  // The PING is read after anything the loop would do about the stopped core.
  host.SendFrame(Request("p", "PING"));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "pong");
  EXPECT_TRUE(Cores().empty());
  EXPECT_EQ(Count("Core exited"), 0u) << Log();
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(RestartTest, KilledCoreOfTheSecondStartComesBackAlone) {
  HttpServer first_site(200, "first site");
  HttpServer second_site(200, "second site");
  Host host(Options());
  Message first = Start(host, "1", first_site.port());
  ASSERT_EQ(first.Status, "ok") << first.Error;
  Message second = Start(host, "2", second_site.port());
  ASSERT_EQ(second.Status, "ok") << second.Error;
  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  ::kill(cores[0].first, SIGKILL);

  ASSERT_TRUE(Logged(Restarted(second.Port))) << Log();
  ASSERT_NE(CoreOtherThan(cores[0].first), 0);
  Result<std::string> page = SocksGet(second.Port, "wexo-e2e.test", "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_NE(page->find("second site"), std::string::npos) << *page;
  EXPECT_FALSE(Connects(first.Port));
  EXPECT_EQ(Count("restarted on port"), 1u) << Log();
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

// A core that keeps ending is started again three times, then left ended until the next START;
// the host goes on answering.
TEST_F(RestartTest, CoreKilledAtEachStartIsRestartedThreeTimes) {
  HttpServer site;
  Host host(Options());
  Message start = Start(host, "1", site.port());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  pid_t core = Cores().at(0).first;
  for (size_t restarts = 1; restarts <= 3; ++restarts) {
    ::kill(core, SIGKILL);
    // Killed once it has been started again, not during its start.
    ASSERT_TRUE(Logged(Restarted(start.Port), restarts)) << Log();
    core = CoreOtherThan(core);
    ASSERT_NE(core, 0);
  }
  ::kill(core, SIGKILL);
  ASSERT_TRUE(
      Logged("Core exited (core killed by signal 9); not restarted: it was restarted 3 "
             "times within 60 s; the next START starts it again"))
      << Log();
  host.SendFrame(Request("p", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "pong");
  EXPECT_TRUE(Cores().empty());
  EXPECT_EQ(Count("restarted on port"), 3u);
  EXPECT_TRUE(RecordedCores().empty());

  // The next START starts afresh, with a new budget.
  Message again = Start(host, "2", site.port());
  ASSERT_EQ(again.Status, "ok") << again.Error;
  ::kill(Cores().at(0).first, SIGKILL);
  EXPECT_TRUE(Logged(Restarted(again.Port))) << Log();
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

// The browser goes (or a signal comes) right after the core was killed: the host ends at once,
// and whatever restart was under way ends with it.
TEST_F(RestartTest, HostEndingRightAfterTheKillLeavesNoCore) {
  struct Case {
    const char* name;
    bool signal;  // SIGTERM instead of the end of input
  } cases[] = {{"end of input", false}, {"SIGTERM", true}};
  HttpServer site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Options());
    ASSERT_EQ(Start(host, "1", site.port()).Status, "ok");
    ::kill(Cores().at(0).first, SIGKILL);
    if (c.signal) {
      ::kill(host.pid(), SIGTERM);
    } else {
      host.CloseStdin();
    }
    std::optional<int> status = host.Wait(kPromptly);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(Cores().empty());
    EXPECT_TRUE(RecordedCores().empty());
  }
}

}  // namespace
