// What must not outlive a host: the processes its cores start, and the cores of a host that was
// killed, which the next host ends, while the cores of a host that still runs stay untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/identity.h"
#include "internal/platform/spawn.h"
#include "tests/core_fixture.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;

class LeftoversTest : public CoreTest {
 protected:
  void TearDown() override {
    // Cores of a killed host have no host left to end them; they were started for this test.
    for (const auto& [pid, cmd] : Cores()) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> CorePids() {
    std::vector<pid_t> pids;
    for (const auto& [pid, cmd] : Cores()) pids.push_back(pid);
    return pids;
  }
  std::vector<std::string> HostFiles() { return NamesIn(install_ + "/config/hosts"); }
};

TEST_F(LeftoversTest, KilledHostsCoresAreEndedByTheNextHost) {
  struct Case {
    const char* name;
    bool first_killed;       // with SIGKILL, else it keeps running
    const char* second_cmd;  // what the second host is asked after its start-up
  } cases[] = {
      {"killed, then STOP", true, "STOP"},
      {"killed, then START", true, "START"},
      {"running, then STOP", false, "STOP"},
      {"running, then START", false, "START"},
  };
  HttpServer site;
  HttpServer silent(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host first(Options());
    first.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
    Message start = Decode(first.ReadFrame());
    ASSERT_EQ(start.Status, "ok") << start.Error;
    const std::vector<pid_t> long_lived = CorePids();
    ASSERT_EQ(long_lived.size(), 1u);
    const size_t asked = silent.Requests().size();
    first.SendFrame(Request("2", "TEST", RedirectOutbound(silent.port())));
    ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == asked + 1; }));
    ASSERT_EQ(TestConfigs().size(), 1u);
    ASSERT_EQ(Cores().size(), 2u);
    if (c.first_killed) {
      ::kill(first.pid(), SIGKILL);
      ASSERT_TRUE(first.Wait());
    }

    Host second(Options());
    second.SendFrame(Request("p", "PING"));
    ASSERT_EQ(Decode(second.ReadFrame()).Status, "pong");
    if (c.first_killed) {
      // The test core and its configuration are gone; the proxy still serves the browser.
      EXPECT_TRUE(Eventually([&] { return CorePids() == long_lived; }));
      EXPECT_TRUE(TestConfigs().empty());
      EXPECT_TRUE(Connects(start.Port));
    }

    const bool start_again = std::string(c.second_cmd) == "START";
    second.SendFrame(Request("s", c.second_cmd, start_again ? RedirectOutbound(site.port()) : ""));
    Message reply = Decode(second.ReadFrame());
    EXPECT_EQ(reply.Status, "ok") << reply.Error;
    const size_t second_cores = start_again ? 1 : 0;
    if (c.first_killed) {
      EXPECT_TRUE(Eventually([&] { return Cores().size() == second_cores; }));
      // A process that is ending loses its command line before its sockets.
      EXPECT_TRUE(Eventually([&] { return !Connects(start.Port); }));
    } else {
      EXPECT_TRUE(Running(long_lived[0]));
      EXPECT_TRUE(Connects(start.Port));
      // The test ran its full course: its core served until the check's own time limit.
      Message test = Decode(first.ReadFrame());
      EXPECT_EQ(test.Id, "2");
      EXPECT_NE(test.Error.find("Operation timed out after 5"), std::string::npos) << test.Error;
    }
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), 0);
    if (!c.first_killed) {
      first.CloseStdin();
      EXPECT_EQ(first.Wait(), 0);
    }
    EXPECT_TRUE(Eventually([&] { return Cores().empty(); }));
    EXPECT_TRUE(TestConfigs().empty());
    // The second host cleared the killed one's lock; each host that exited removed its own.
    EXPECT_EQ(HostFiles(), std::vector<std::string>{});
  }
}

// A record of a killed host names a pid that by now belongs to an unrelated program.
TEST_F(LeftoversTest, RecordOfAPidReusedByAnotherProgramKillsNothing) {
  Result<pid_t> sleep = toolkit::Spawn({"/bin/sleep", "1000"}, {}, nullptr);
  ASSERT_TRUE(sleep) << sleep.error().text;
  const std::string record = install_ + "/config/hosts/1-1.core-" + std::to_string(*sleep);
  MakeDirs(install_ + "/config/hosts");
  const std::string config = install_ + "/config/config_test_9.json";
  WriteFile(record,
            "long-lived\n1\n" + install_ + "/bin/xray" + '\0' + "-c" + '\0' + config + '\0');

  Host host(Options());
  host.SendFrame(Request("1", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Running(*sleep));
  EXPECT_FALSE(FileExists(record));
  ::kill(*sleep, SIGKILL);
  int status;
  ::waitpid(*sleep, &status, 0);
}

// A host that ends in order, its cores ended, leaves nothing in the hosts folder for the next.
TEST_F(LeftoversTest, OrderlyExitLeavesNoFileOfTheHost) {
  struct Case {
    const char* name;
    std::function<void(Host&)> end;
  } cases[] = {
      {"end of input", [](Host& host) { host.CloseStdin(); }},
      {"SIGTERM", [](Host& host) { ::kill(host.pid(), SIGTERM); }},
      {"SIGHUP", [](Host& host) { ::kill(host.pid(), SIGHUP); }},
  };
  HttpServer site;
  HttpServer silent(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Options());
    host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
    Message start = Decode(host.ReadFrame());
    ASSERT_EQ(start.Status, "ok") << start.Error;
    const size_t asked = silent.Requests().size();
    host.SendFrame(Request("2", "TEST", RedirectOutbound(silent.port())));
    ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == asked + 1; }));
    ASSERT_EQ(HostFiles().size(), 3u) << "its lock and a record of each core";
    c.end(host);
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(HostFiles(), std::vector<std::string>{});
    EXPECT_TRUE(Cores().empty());
  }
}

// A planted record of an "ended host" that names a process of another program, which leads its
// own group and runs as "X -c Y" exactly as recorded, and a test configuration outside the install.
TEST_F(LeftoversTest, PlantedRecordKillsNothingAndRemovesNothingOutsideTheInstall) {
  const std::string elsewhere = home_.path() + "/elsewhere";
  MakeDirs(elsewhere);
  const std::string config = elsewhere + "/config_test_9.json";
  WriteFile(config, "{}");
  ScopedEnv mode("FAKE_CORE_MODE", "never");
  platform::SpawnOptions options;
  options.path = TestProgram("fake_core");
  options.argv = {elsewhere + "/xray", "-c", config};
  options.new_process_group = true;
  Result<pid_t> victim = platform::Spawn(options);
  ASSERT_TRUE(victim) << victim.error().text;
  Result<platform::ProcessIdentity> id = Error{"not looked at"};
  EXPECT_TRUE(Eventually([&] {
    id = platform::IdentityOf(*victim);
    return id && id->argv == options.argv;
  }));
  if (id) {
    MakeDirs(install_ + "/config/hosts");
    WriteFile(install_ + "/config/hosts/1-1.core-" + std::to_string(*victim),
              "test\n" + std::to_string(id->start_time) + "\n" + options.argv[0] + '\0' + "-c" +
                  '\0' + config + '\0');
    Host host(Options());
    host.SendFrame(Request("1", "STOP"));
    EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
  EXPECT_TRUE(EndedBySigterm(*victim));
  EXPECT_TRUE(FileExists(config));
}

// The fake core as bin/xray, with a child of its own that runs until it is killed.
class CoreChildrenTest : public ::testing::Test {
 protected:
  CoreChildrenTest() : install_(InstallDirOf(home_.path())) {
    MakeDirs(install_ + "/bin");
    MakeDirs(reports_.path());
    std::filesystem::create_symlink(TestProgram("fake_core"), install_ + "/bin/xray");
  }
  HostOptions Options() {
    HostOptions o;
    o.env = {{"HOME", home_.path()},
             {"TMPDIR", tmp_.path()},
             {"FAKE_CORE_MODE", "fork"},
             {"FAKE_CORE_REPORT", reports_.path()}};
    return o;
  }
  pid_t Grandchild() {
    const std::string text = ReadFile(reports_ / "config_run.json.grandchild");
    return text.empty() ? 0 : std::stoi(text);
  }

  TempDir home_, tmp_, reports_;
  std::string install_;
};

TEST_F(CoreChildrenTest, EndWithTheLongLivedCore) {
  struct Case {
    const char* name;
    std::function<void(Host&)> end;
  } cases[] = {
      {"STOP",
       [](Host& host) {
         host.SendFrame(Request("2", "STOP"));
         EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
       }},
      {"end of input", [](Host& host) { host.CloseStdin(); }},
      {"SIGTERM", [](Host& host) { ::kill(host.pid(), SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(reports_ / "config_run.json.grandchild");
    Host host(Options());
    host.SendFrame(Request("1", "START", "{}"));
    ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
    ASSERT_TRUE(Eventually([&] { return Grandchild() != 0; }));
    const pid_t grandchild = Grandchild();
    ASSERT_TRUE(Running(grandchild));
    c.end(host);
    EXPECT_TRUE(Eventually([&] { return !Running(grandchild); }))
        << "the core's child " << grandchild << " outlived it";
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
}

}  // namespace
