// How the host ends when the browser misbehaves: it stops reading replies, it hands down ignored or
// blocked signals, it gives non-blocking standard streams. Every case ends with no core left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/messaging/streams.h"
#include "tests/core_fixture.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;
using std::chrono::milliseconds;

// The host must be gone within a second of the end; the assertion allows for a loaded machine
// (and five times that under a wrapper such as valgrind).
milliseconds EndBound() { return milliseconds(::getenv("WEXO_TEST_HOST_WRAPPER") ? 15000 : 3000); }

// What the browser sends once the pipe of replies is full, before it ends.
enum class Then {
  kNothing,
  kPing,               // the loop then waits for the lock that a blocked worker holds
  kMoreThanReadAhead,  // the blocked loop takes in its limit of requests, and then no more
};

// The browser stops reading: replies fill the pipe, and a writer (the loop answering PINGs, or
// test workers answering TESTs) waits for it. The end of input or SIGTERM still ends the host
// within the bound, with every core it started, long-lived and test cores alike, gone.
TEST_F(CoreTest, EndsPromptlyWhileAWriterWaitsForTheBrowser) {
  struct Case {
    const char* name;
    const char* cmd;  // what fills the pipe
    int count;
    Then then;
    int signo;  // 0: the end of input
    const char* log_line;
  } const cases[] = {
      {"loop blocked, end of input", "PING", 2, Then::kNothing, 0,
       "Stdin closed (Browser exited). Exiting.\n"},
      {"loop blocked, SIGTERM", "PING", 2, Then::kNothing, SIGTERM,
       "Signal SIGTERM received. Exiting.\n"},
      {"workers blocked, end of input", "TEST", 3, Then::kNothing, 0,
       "Stdin closed (Browser exited). Exiting.\n"},
      {"workers blocked, SIGTERM", "TEST", 3, Then::kNothing, SIGTERM,
       "Signal SIGTERM received. Exiting.\n"},
      {"workers blocked, the loop waits for their lock, end of input", "TEST", 3, Then::kPing, 0,
       "Stdin closed (Browser exited). Exiting.\n"},
      {"loop blocked with its read-ahead full, end of input", "PING", 2, Then::kMoreThanReadAhead,
       0, "Stdin closed (Browser exited). Exiting.\n"},
  };
  HttpServer site;
  // Two replies of this size do not fit into a pipe.
  const std::string big_id(48 * 1024, 'i');
  // Fills the loop's read-ahead while leaving less behind it in the pipe than any pipe holds.
  const std::string more_than_read_ahead =
      Frame(Request(std::string(messaging::Input::kReadAheadLimit, 'm'), "PING"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Options());
    host.SendFrame(Request("s", "START", RedirectOutbound(site.port())));
    ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
    for (int i = 0; i < c.count; ++i) {
      host.SendFrame(Request(big_id + std::to_string(i), c.cmd,
                             c.cmd == std::string("TEST") ? RedirectOutbound(site.port()) : ""));
    }
    // More than one reply waits in the pipe: the next writer cannot finish.
    ASSERT_TRUE(Eventually([&] { return host.Unread() > big_id.size() + 1024; }));
    const bool tests = c.cmd == std::string("TEST");
    // The long-lived core, and the test core of a worker that waits to write its reply.
    EXPECT_GE(Cores().size(), tests ? 2u : 1u);
    if (c.then == Then::kPing) host.SendFrame(Request("p", "PING"));
    if (c.then == Then::kMoreThanReadAhead) host.Send(more_than_read_ahead);

    const auto start = std::chrono::steady_clock::now();
    if (c.signo == 0) {
      host.CloseStdin();
    } else {
      ::kill(host.pid(), c.signo);
    }
    std::optional<int> status = host.Wait(kPromptly);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[  FIGURE  ] %s: the host ended %lld ms after the end\n", c.name,
                static_cast<long long>(took.count()));
    ASSERT_TRUE(status) << "the host hangs on its blocked writer";
    EXPECT_EQ(*status, 0);
    EXPECT_LE(took, EndBound());
    EXPECT_NE(Log().find(c.log_line), std::string::npos) << Log();
    EXPECT_TRUE(Cores().empty());
    EXPECT_TRUE(TestConfigs().empty());
  }
}

// A fake core (tests/programs/fake_core.cpp) as bin/xray, which FAKE_CORE_MODE steers.
class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = InstallDirOf(home_.path());
    MakeDirs(install_ + "/bin");
    std::filesystem::create_symlink(TestProgram("fake_core"), install_ + "/bin/xray");
  }
  // Cores that a failing case left behind (its host killed) are ended by pid.
  void TearDown() override {
    for (const auto& [pid, cmd] : Cores()) ::kill(pid, SIGKILL);
  }
  HostOptions Options(const std::string& mode = "listen") {
    HostOptions o;
    o.env = {{"HOME", home_.path()}, {"TMPDIR", tmp_.path()}, {"FAKE_CORE_MODE", mode}};
    return o;
  }
  std::vector<std::pair<pid_t, std::string>> Cores() {
    return ProcessesMentioning(install_ + "/config/");
  }
  std::string Log() { return ReadFile(tmp_ / "wexo_host_debug.log"); }

  TempDir home_;
  TempDir tmp_;
  std::string install_;
};

// Ignored and blocked signals survive exec. The host resets what it relies on: with SIGCHLD
// ignored the kernel would reap a core that fails before the host can learn its status, and a
// blocked or ignored termination signal would never end it.
TEST_F(FakeCoreTest, SignalStateFromTheLauncherIsReset) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    int signo;  // 0: START a core that exits with status 23 instead
  } const cases[] = {
      {"SIGCHLD ignored", {"--ignore", "CHLD"}, 0},
      {"SIGTERM blocked", {"--block", "TERM"}, SIGTERM},
      {"SIGINT blocked and ignored", {"--block", "INT", "--ignore", "INT"}, SIGINT},
      {"SIGHUP ignored, as under nohup", {"--ignore", "HUP"}, SIGHUP},
      {"all three blocked, SIGCHLD ignored",
       {"--block", "TERM", "--block", "INT", "--block", "HUP", "--ignore", "CHLD"},
       SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions o = Options(c.signo == 0 ? "exit:23" : "listen");
    o.wrapper = {TestProgram("signal_launcher")};
    o.wrapper.insert(o.wrapper.end(), c.launcher.begin(), c.launcher.end());
    Host host(o);
    host.SendFrame(Request("1", "START", "{}"));
    Message start = Decode(host.ReadFrame());
    if (c.signo == 0) {
      EXPECT_EQ(start.Error, "failed to start xray: core exited with status 23");
      host.CloseStdin();
    } else {
      ASSERT_EQ(start.Status, "ok") << start.Error;
      ASSERT_EQ(Cores().size(), 1u);
      ::kill(host.pid(), c.signo);
    }
    std::optional<int> status = host.Wait(kPromptly);
    ASSERT_TRUE(status) << "the host did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(Cores().empty());
  }
}

// START holds up the message loop while its core comes up, so it waits for a core that never
// listens for a second at most, and then replies with the port all the same: a slow core may
// still come up.
TEST_F(FakeCoreTest, StartWaitsASecondAtMostForItsCore) {
  // About a second; the assertion allows for a loaded machine, yet stays below the five seconds
  // that a test core may take.
  const milliseconds bound(::getenv("WEXO_TEST_HOST_WRAPPER") ? 15000 : 4000);
  Host host(Options("never"));
  const auto start = std::chrono::steady_clock::now();
  host.SendFrame(Request("1", "START", "{}"));
  Message reply = Decode(host.ReadFrame());
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[  FIGURE  ] START replied %lld ms after the request\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(reply.Status, "ok") << reply.Error;
  EXPECT_GT(reply.Port, 0);
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LE(took, bound);
  EXPECT_EQ(Cores().size(), 1u) << "the core stays, as it may still come up";
  host.CloseStdin();
  EXPECT_EQ(host.Wait(kPromptly), 0);
  EXPECT_TRUE(Cores().empty());
}

// A browser kills a host that has not ended 2 s after it closed the host's input. While a START
// waits for a core that never listens, the end of input (the browser may close the host's output
// as well) or a termination signal ends the wait at once, and the host ends without a reply, and
// its core with it.
TEST_F(FakeCoreTest, EndDuringTheReadinessWaitEndsTheHost) {
  struct Case {
    const char* name;
    bool close_stdout;
    int signo;  // 0: the end of input
    const char* log_line;
  } const cases[] = {
      {"end of input", false, 0, "Stdin closed (Browser exited). Exiting.\n"},
      {"end of input and output", true, 0, "Stdin closed (Browser exited). Exiting.\n"},
      {"SIGTERM", false, SIGTERM, "Signal SIGTERM received. Exiting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Options("never"));
    host.SendFrame(Request("1", "START", "{}"));
    ASSERT_TRUE(Eventually([&] { return Cores().size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    if (c.signo != 0) {
      ::kill(host.pid(), c.signo);
    } else {
      host.CloseStdin();
      if (c.close_stdout) host.CloseStdout();
    }
    std::optional<int> status = host.Wait(kPromptly);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[  FIGURE  ] %s: the host ended %lld ms after the end\n", c.name,
                static_cast<long long>(took.count()));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_LE(took, EndBound());
    if (!c.close_stdout) {
      EXPECT_EQ(host.ReadRest(), "") << "no reply to the START";
    }
    EXPECT_TRUE(Cores().empty());
    EXPECT_NE(Log().find(c.log_line), std::string::npos) << Log();
    std::filesystem::remove(tmp_ / "wexo_host_debug.log");
  }
}

// A reply that cannot be written ends the host but leaves its proxy to the browser, which may
// still use it. A test core serves no one after that: it ends with the host, configuration and all.
TEST_F(FakeCoreTest, WriteFailureEndsTestCoresButNotTheProxy) {
  Host host(Options("tests-never"));
  host.SendFrame(Request("1", "START", "{}"));
  ASSERT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.SendFrame(Request("2", "TEST", "{}"));
  ASSERT_TRUE(Eventually([&] { return Cores().size() == 2; })) << "the test core runs";
  host.CloseStdout();
  host.SendFrame(Request("3", "PING"));
  EXPECT_EQ(host.Wait(kPromptly), 0);
  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_NE(cores[0].second.find("config_run.json"), std::string::npos) << cores[0].second;
  for (const auto& entry : std::filesystem::directory_iterator(install_ + "/config")) {
    EXPECT_NE(entry.path().filename().string().rfind("config_test_", 0), 0u) << entry.path();
  }
  EXPECT_NE(Log().find("Write Error: write /dev/stdout: Broken pipe. Exiting.\n"),
            std::string::npos)
      << Log();
}

#if defined(__linux__)
// The file status flags of the host's descriptor `fd`, as /proc shows them.
int StatusFlags(pid_t pid, int fd) {
  std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  size_t at = info.find("flags:");
  return at == std::string::npos ? -1 : static_cast<int>(std::strtol(&info[at + 6], nullptr, 8));
}
#endif

// Standard input and output may come non-blocking (the flag belongs to the pipes, which the
// browser may share). The host waits for them instead of failing, and leaves the flag as it is.
TEST_F(FakeCoreTest, NonBlockingStandardStreams) {
  HostOptions o = Options();
  o.nonblocking_stdio = true;
  Host host(o);
  host.SendFrame(Request("1", "START", "{}"));
  Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  ASSERT_EQ(Cores().size(), 1u);

  // Twice as many reply bytes as request bytes, more than the pipe holds, before the test reads
  // any: the host's output is full for a while.
  constexpr int kPings = 1800;
  std::string requests;
  for (int i = 0; i < kPings; ++i) requests += Frame(Request(std::to_string(1000 + i), "PING"));
  host.Send(requests);
  for (int i = 0; i < kPings; ++i) {
    Message reply = Decode(host.ReadFrame());
    ASSERT_EQ(reply.Id, std::to_string(1000 + i));
    ASSERT_EQ(reply.Status, "pong");
  }
#if defined(__linux__)
  EXPECT_NE(StatusFlags(host.pid(), 0) & O_NONBLOCK, 0);
  EXPECT_NE(StatusFlags(host.pid(), 1) & O_NONBLOCK, 0);
#endif

  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  EXPECT_TRUE(Cores().empty());
  host.CloseStdin();
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(Log().find("Stdin closed (Browser exited). Exiting.\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Resource temporarily unavailable"), std::string::npos) << Log();
}

}  // namespace
