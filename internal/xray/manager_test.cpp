#include "internal/xray/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

#include "internal/platform/listener_owner.h"
#include "internal/xray/core_process.h"
#include "internal/xray/temp_install_test.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"

namespace xray {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Seconds(std::chrono::seconds s) { return static_cast<double>(s.count()); }

using ManagerTest = TempInstallTest;

TEST_F(ManagerTest, StopWithoutCoreDoesNothing) {
  Stop();
  Stop();
  EXPECT_FALSE(coreProcess);
}

TEST_F(ManagerTest, StartServesPortUntilStop) {
  InstallCore();
  Result<int64_t> port = StartCore();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_GT(*port, 0);
  EXPECT_TRUE(toolkit::Connects(*port));
  ASSERT_TRUE(coreProcess);
  const pid_t pid = coreProcess->pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(coreProcess->argv(),
            (std::vector<std::string>{install_ + "/bin/xray", "-c", RunConfig()}));
  const std::string log = std::filesystem::canonical(LogFile()).string();
  for (const auto& [fd, what] : toolkit::OpenDescriptors(::getpid())) {
    EXPECT_NE(what, log) << "the host's handle on the log stays open: " << fd;
  }
  EXPECT_EQ(toolkit::ReadFile(RunConfig()), ConfigFor(*port));

  Stop();
  EXPECT_FALSE(coreProcess);
  EXPECT_TRUE(toolkit::Reaped(pid));
  EXPECT_FALSE(toolkit::Connects(*port));
  Stop();
  EXPECT_TRUE(std::filesystem::exists(RunConfig())) << "Stop keeps the run configuration";
}

TEST_F(ManagerTest, StartAgainReplacesCore) {
  InstallCore();
  Result<int64_t> first = StartCore();
  ASSERT_TRUE(first) << first.error().text;
  const pid_t first_pid = coreProcess->pid();
  Result<int64_t> second = StartCore();
  ASSERT_TRUE(second) << second.error().text;
  const pid_t second_pid = coreProcess->pid();

  EXPECT_NE(first_pid, second_pid);
  EXPECT_TRUE(toolkit::Reaped(first_pid));
  EXPECT_TRUE(toolkit::Connects(*second));
  EXPECT_EQ(toolkit::ReadFile(RunConfig()), ConfigFor(*second));
  const std::string log = toolkit::ReadFile(LogFile());
  for (pid_t pid : {first_pid, second_pid}) {
    for (const char* stream : {"stdout", "stderr"}) {
      EXPECT_NE(log.find("fake core " + std::to_string(pid) + " " + stream + "\n"),
                std::string::npos)
          << pid << " " << stream << " in:\n"
          << log;
    }
  }
}

TEST_F(ManagerTest, StartsLeaveNoDescriptorBehind) {
  InstallCore();
  ASSERT_TRUE(StartCore());  // the resolver may keep something open from its first use
  Stop();  // a running core has a descriptor that tells its end; none runs at the end
  const int before = toolkit::OpenDescriptorCount();
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> port = StartCore();
    ASSERT_TRUE(port) << port.error().text;
    Result<TestCore> test = StartTestCore();
    ASSERT_TRUE(test) << test.error().text;
    test->cleanup();
  }
  std::filesystem::remove(install_ + "/bin/xray");
  EXPECT_FALSE(StartCore());
  EXPECT_FALSE(StartTestCore());
  EXPECT_EQ(toolkit::OpenDescriptorCount(), before);
}

TEST_F(ManagerTest, StopReapsCoreThatEndedByItself) {
  InstallCore();
  ASSERT_TRUE(StartCore());
  const pid_t pid = coreProcess->pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  siginfo_t info{};
  // Wait for the end without reaping, as a core that dies on its own leaves a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);

  Stop();
  EXPECT_FALSE(coreProcess);
  EXPECT_TRUE(toolkit::Reaped(pid));
}

TEST_F(ManagerTest, CoreThatEndsAtOnceFailsTheStart) {
  InstallCore();
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"exit:3", "failed to start xray: core exited with status 3"},
      {"exit:0", "failed to start xray: core exited with status 0"},
      {"signal:9", "failed to start xray: core killed by signal 9"},
      {"signal:15", "failed to start xray: core killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    Result<int64_t> port = StartCore();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text, c.error);
    EXPECT_FALSE(coreProcess);
    EXPECT_TRUE(toolkit::Reaped(ReportedPid("config_run.json")));

    Result<TestCore> test = StartTestCore();
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().text, c.error);
    EXPECT_TRUE(TestConfigsLeft().empty());
  }
}

// A test core waits on a worker and may take its time; START holds up the message loop, so its
// core counts as ready after a shorter bound (and, as one that may still come up, stays recorded).
TEST_F(ManagerTest, ReadinessWaitsForTheListenerUpToABound) {
  InstallCore();

  SetMode("late:300");
  Clock::time_point start = Clock::now();
  Result<TestCore> late = StartTestCore();
  double took = SecondsSince(start);
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, Seconds(kTestReadyBound) - 0.5) << "returned by the listener, not by the bound";
  EXPECT_TRUE(toolkit::Connects(late->port));
  late->cleanup();

  SetMode("never");
  start = Clock::now();
  Result<int64_t> port = StartCore();
  took = SecondsSince(start);
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_GE(took, Seconds(kStartReadyBound) - 0.05);
  EXPECT_LT(took, Seconds(kTestReadyBound)) << "START waited as long as a test core";
  ASSERT_TRUE(coreProcess) << "a core that may still come up stays recorded";
  EXPECT_EQ(::kill(coreProcess->pid(), 0), 0);

  start = Clock::now();
  Result<TestCore> test = StartTestCore();
  took = SecondsSince(start);
  ASSERT_TRUE(test) << test.error().text;
  EXPECT_GE(took, Seconds(kTestReadyBound) - 0.05);
  const pid_t test_pid = ReportedPid("config_test_" + std::to_string(test->port) + ".json");
  test->cleanup();
  EXPECT_TRUE(toolkit::Reaped(test_pid));
  EXPECT_TRUE(TestConfigsLeft().empty());
}

// A START whose caller stops the wait (the browser has gone) fails at once with the caller's
// reason, on no other port, and its core is ended: nothing is left that the host would have to end.
TEST_F(ManagerTest, StartStopsWaitingWhenAsked) {
  InstallCore();
  SetMode("never");
  int asked = 0;
  Result<int64_t> port = Start(install_, kOutbound, [&asked] {
    ++asked;
    return std::optional<Error>(Error{"input ended"});
  });
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text, "failed to start xray: input ended");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(coreProcess);
  EXPECT_TRUE(toolkit::ProcessesMentioning(RunConfig()).empty());
}

// The strangers that the fake core's squat modes put on its port, ended with the object.
class Squatters {
 public:
  explicit Squatters(std::string reports) : reports_(std::move(reports)) {}
  ~Squatters() {
    for (pid_t pid : Pids()) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> pids;
    std::istringstream in(toolkit::ReadFile(reports_ + "/squatters"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // The ports they hold: each one's listening socket, looked up from this side.
  bool Holds(int64_t port) const {
    for (pid_t pid : Pids()) {
      Result<platform::Listener> who = platform::ListenerOn(port, pid);
      if (who && *who == platform::Listener::kChild) return true;
    }
    return false;
  }

 private:
  std::string reports_;
};

// Two hosts may probe the same free port. Another program's listener there must not pass for the
// core's: the start goes on with a new port, and the reply's port is the new core's own.
TEST_F(ManagerTest, PortThatAnotherProgramHoldsIsTriedAgain) {
  InstallCore();
  Squatters squatters(reports_);
  struct Case {
    const char* mode;
    bool ok;  // started on a later port; else every attempt lost its port
  } cases[] = {
      {"squat-exit", true},  // the core exits, unable to bind: a stranger listens
      {"squat-slow", true},  // a stranger listens while the core is still coming up
      {"squat-exit-always", false},
      {"squat-slow-always", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    for (bool test_core : {false, true}) {
      SCOPED_TRACE(test_core ? "test core" : "long-lived core");
      std::filesystem::remove(reports_ + "/squatted");
      const size_t squatted_before = squatters.Pids().size();
      Result<int64_t> port = Error{""};
      pid_t pid = 0;
      std::function<void()> cleanup;
      if (test_core) {
        Result<TestCore> core = StartTestCore();
        if (core) {
          port = core->port;
          cleanup = core->cleanup;
          pid = ReportedPid("config_test_" + std::to_string(core->port) + ".json");
        } else {
          port = core.error();
        }
      } else {
        port = StartCore();
        if (coreProcess) pid = coreProcess->pid();
      }
      if (c.ok) {
        ASSERT_TRUE(port) << port.error().text;
        EXPECT_EQ(squatters.Pids().size(), squatted_before + 1);
        EXPECT_FALSE(squatters.Holds(*port));
        Result<platform::Listener> who = platform::ListenerOn(*port, pid);
        ASSERT_TRUE(who) << who.error().text;
        EXPECT_EQ(*who, platform::Listener::kChild) << "the port is not the new core's";
        if (test_core) {
          EXPECT_EQ(TestConfigsLeft(),
                    std::vector<std::string>{"config_test_" + std::to_string(*port) + ".json"});
          cleanup();
        } else {
          EXPECT_EQ(toolkit::ReadFile(RunConfig()), ConfigFor(*port));
        }
      } else {
        ASSERT_FALSE(port);
        EXPECT_EQ(squatters.Pids().size(), squatted_before + kStartAttempts);
        const std::string prefix = "failed to start xray: port ";
        EXPECT_EQ(port.error().text.rfind(prefix, 0), 0u) << port.error().text;
        const std::string_view rest = std::string_view(port.error().text).substr(prefix.size());
        EXPECT_EQ(rest.substr(rest.find(' ')), " is in use by another program");
        EXPECT_FALSE(coreProcess);
      }
      EXPECT_TRUE(TestConfigsLeft().empty());
      // Every core of the attempts has been reaped.
      for (const auto& e : std::filesystem::directory_iterator(reports_)) {
        if (e.path().extension() != ".report") continue;
        const pid_t reported = ReportedPid(e.path().stem());
        if (!coreProcess || reported != coreProcess->pid()) {
          EXPECT_TRUE(toolkit::Reaped(reported)) << e.path();
        }
      }
    }
    Stop();
  }
}

// What a core starts stays in its process group, which ends with it: on Stop, on the test's
// cleanup, and at the host's exit (EndAllTestCores, in a child process of its own).
TEST_F(ManagerTest, CoresEndWithTheirProcessGroup) {
  InstallCore();
  SetMode("fork");
  auto grandchild_of = [this](const std::string& config) {
    const std::string text = toolkit::ReadFile(reports_ + "/" + config + ".grandchild");
    return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stoi(text));
  };
  struct Case {
    const char* name;
    bool test_core;
    std::function<void(TestCore&)> end;
  } cases[] = {
      {"Stop", false, [](TestCore&) { Stop(); }},
      {"cleanup", true, [](TestCore& core) { core.cleanup(); }},
      {"the host's exit", true,
       [](TestCore&) {
         EXPECT_EXIT(
             {
               EndAllTestCores();
               _exit(0);
             },
             ::testing::ExitedWithCode(0), "");
       }},
  };
  // A forked copy of this process, with its registry of test cores, not a new run of the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCore core;
    std::string config = "config_run.json";
    if (c.test_core) {
      Result<TestCore> started = StartTestCore();
      ASSERT_TRUE(started) << started.error().text;
      core = *started;
      config = "config_test_" + std::to_string(core.port) + ".json";
    } else {
      ASSERT_TRUE(StartCore());
    }
    ASSERT_TRUE(toolkit::Eventually([&] { return grandchild_of(config) != 0; }));
    const pid_t grandchild = grandchild_of(config);
    ASSERT_TRUE(toolkit::Running(grandchild));
    c.end(core);
    EXPECT_TRUE(toolkit::Eventually([&] { return !toolkit::Running(grandchild); }))
        << "the core's child " << grandchild << " outlived it";
    if (c.test_core) core.cleanup();  // reaps a core that the exit in the child process ended
  }
}

TEST_F(ManagerTest, UnusableExecutableFailsTheStart) {
  struct Case {
    const char* name;
    bool create;  // a file that is not executable, else nothing at bin/xray
    const char* reason;
  } cases[] = {
      {"missing", false, "No such file or directory"},
      {"not executable", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(install_);
    std::filesystem::create_directories(ConfigDir());
    std::filesystem::create_directories(install_ + "/bin");
    if (c.create) {
      std::ofstream(install_ + "/bin/xray") << "#!/bin/sh\n";
      std::filesystem::permissions(install_ + "/bin/xray", std::filesystem::perms(0644));
    }
    std::ofstream(RunConfig()) << "old";

    Result<int64_t> port = StartCore();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text,
              "failed to start xray: posix_spawn " + install_ + "/bin/xray: " + c.reason);
    EXPECT_FALSE(coreProcess);
    const std::string written = toolkit::ReadFile(RunConfig());
    EXPECT_NE(written, "old");
    EXPECT_NE(written.find(R"("port": )"), std::string::npos) << written;

    Result<TestCore> test = StartTestCore();
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().text.rfind("failed to start xray: posix_spawn ", 0), 0u)
        << test.error().text;
    EXPECT_TRUE(TestConfigsLeft().empty());
  }
}

TEST_F(ManagerTest, BlockedLogDiscardsOutput) {
  InstallCore();
  std::filesystem::create_directories(LogFile());  // a directory where the log belongs
  Result<int64_t> port = StartCore();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_TRUE(toolkit::Connects(*port));
  std::vector<std::string> fds = Values(Report("config_run.json"), "fd");
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST_F(ManagerTest, EmptyInstallDirMeansWorkingDirectory) {
  InstallCore();
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(install_);
  Result<int64_t> port = Start("", kOutbound);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_TRUE(toolkit::Connects(*port));
  auto report = Report("config_run.json");
  EXPECT_EQ(Values(report, "arg"),
            (std::vector<std::string>{"bin/xray", "-c", "config/config_run.json"}));
  EXPECT_EQ(Values(report, "cwd"),
            std::vector<std::string>{std::filesystem::canonical(install_).string()});
  EXPECT_TRUE(std::filesystem::exists(RunConfig()));
  EXPECT_NE(toolkit::ReadFile(LogFile()).find("stdout"), std::string::npos);
}

TEST_F(ManagerTest, ConfigDirThatCannotBeMade) {
  InstallCore();
  struct Case {
    const char* name;
    std::string install;   // the install directory to start in
    std::string blocker;   // a regular file put in the way
    std::string mkdir_of;  // the directory the error names
  } cases[] = {
      {"file at config", install_, ConfigDir(), ConfigDir()},
      {"file above install dir", root_ + "/file/install", root_ + "/file",
       root_ + "/file/install/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.blocker) << "x";
    Result<int64_t> port = Start(c.install, kOutbound);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text, "mkdir " + c.mkdir_of + ": Not a directory");
    EXPECT_FALSE(coreProcess);

    // A test start goes on and fails at the file.
    Result<TestCore> test = StartTest(c.install, kOutbound);
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().text.rfind("open " + c.mkdir_of + "/config_test_", 0), 0u)
        << test.error().text;
    std::filesystem::remove(c.blocker);
  }
}

TEST_F(ManagerTest, FileModes) {
  InstallCore();
  Result<int64_t> port = StartCore();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_EQ(toolkit::FileMode(ConfigDir()), 0755u);
  EXPECT_EQ(toolkit::FileMode(RunConfig()), 0600u);
  EXPECT_EQ(toolkit::FileMode(LogFile()), 0600u);

  // A run configuration that an older host wrote readable for all is narrowed when rewritten.
  ASSERT_EQ(::chmod(RunConfig().c_str(), 0644), 0);
  port = StartCore();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_EQ(toolkit::FileMode(RunConfig()), 0600u);
  EXPECT_EQ(toolkit::ReadFile(RunConfig()), ConfigFor(*port));

  Result<TestCore> test = StartTestCore();
  ASSERT_TRUE(test) << test.error().text;
  EXPECT_EQ(toolkit::FileMode(TestConfig(test->port)), 0600u);
  test->cleanup();
  EXPECT_FALSE(std::filesystem::exists(TestConfig(test->port)));
}

TEST_F(ManagerTest, RejectedOutboundEndsRunningCore) {
  InstallCore();
  ASSERT_TRUE(StartCore());
  const pid_t old_pid = coreProcess->pid();
  std::filesystem::remove(RunConfig());

  const char* bad = R"({"protocol": )";
  Result<int64_t> port = Start(install_, bad);
  ASSERT_FALSE(port);
  Result<std::string> rejected = generateConfig(1080, bad);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(port.error().text, rejected.error().text);
  EXPECT_EQ(port.error().text.rfind("invalid outbound json: ", 0), 0u) << port.error().text;
  EXPECT_FALSE(coreProcess);
  EXPECT_TRUE(toolkit::Reaped(old_pid));
  EXPECT_FALSE(std::filesystem::exists(RunConfig()));
}

}  // namespace
}  // namespace xray
