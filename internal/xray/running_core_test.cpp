#include "internal/xray/running_core.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "internal/xray/temp_install_test.h"
#include "internal/xray/throwaway_cores.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"

namespace xray {
namespace {

class RunningCoreTest : public TempInstallTest {
 protected:
  // A core of `kind` launched with its configuration for a newly reserved port, which it holds,
  // and listening on it.
  RunningCore LaunchListening(CoreKind kind, std::string* config) {
    Result<PortReservation> port = PortReservation::Take();
    EXPECT_TRUE(port) << port.error().text;
    *config = kind == CoreKind::kTest ? TestConfig(port->port()) : RunConfig();
    std::filesystem::create_directories(ConfigDir());
    const std::string text = ConfigFor(port->port());
    bool port_taken = false;
    Result<RunningCore> core = RunningCore::Launch(
        install_, kind, *config, [&](const platform::Emit& emit) { return emit(text); },
        &port_taken);
    EXPECT_TRUE(core) << core.error().text;
    EXPECT_EQ(
        core->WaitReady(port->port(), std::chrono::steady_clock::now() + kTestReadyBound).kind,
        Readiness::Kind::kReady);
    std::vector<PortReservation> ports;
    ports.push_back(std::move(*port));
    core->HoldPorts(std::move(ports));
    return std::move(*core);
  }
};

// An end runs once, whichever way it comes: End, then the destructor; a test core leaves no
// configuration and no registration, the long-lived core's configuration stays for its restart.
TEST_F(RunningCoreTest, EndsOnceAndLeavesOnlyTheLongLivedConfiguration) {
  InstallCore();
  struct Case {
    const char* name;
    CoreKind kind;
    bool config_stays;
  } cases[] = {{"long-lived", CoreKind::kLongLived, true}, {"test", CoreKind::kTest, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config;
    pid_t pid = 0;
    int64_t port = 0;
    {
      RunningCore core = LaunchListening(c.kind, &config);
      pid = core.pid();
      port = core.port();
      EXPECT_TRUE(toolkit::Connects(port));
      core.End();
      EXPECT_TRUE(toolkit::Reaped(pid));
      EXPECT_FALSE(toolkit::Connects(port));
      EXPECT_EQ(core.port_count(), 0u) << "the ports are given up with the core";
      core.End();
    }
    EXPECT_EQ(toolkit::FileExists(config), c.config_stays) << config;
    EXPECT_FALSE(TestCores().TakeToEnd(pid)) << "no registration outlives the core";
  }
}

// Moving hands the core over: the moved-from one ends nothing, the new owner ends it.
TEST_F(RunningCoreTest, MovingHandsTheCoreOver) {
  InstallCore();
  std::string config;
  std::optional<RunningCore> owner;
  pid_t pid = 0;
  {
    RunningCore first = LaunchListening(CoreKind::kTest, &config);
    pid = first.pid();
    owner.emplace(std::move(first));
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the moved-from core ended the process";
  EXPECT_TRUE(toolkit::FileExists(config));
  owner.reset();
  EXPECT_TRUE(toolkit::Reaped(pid));
  EXPECT_FALSE(toolkit::FileExists(config));
}

// A test core's configuration that stands already is another host's: it is left alone and the
// port counts as taken.
TEST_F(RunningCoreTest, TestConfigurationOfAnotherHostIsLeftAlone) {
  InstallCore();
  std::filesystem::create_directories(ConfigDir());
  const std::string config = TestConfig(9);
  toolkit::WriteFile(config, "theirs");
  bool port_taken = false;
  Result<RunningCore> core = RunningCore::Launch(
      install_, CoreKind::kTest, config, [](const platform::Emit& emit) { return emit("ours"); },
      &port_taken);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().text, "failed to start xray: " + config + " is in use by another host");
  EXPECT_TRUE(port_taken);
  EXPECT_EQ(toolkit::ReadFile(config), "theirs");
}

}  // namespace
}  // namespace xray
