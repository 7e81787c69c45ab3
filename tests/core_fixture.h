// The fixture of the end-to-end tests that run the host with the real proxy core.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace e2e {

// A home and a temporary folder of the test's own, the real core linked as bin/xray in the home's
// install directory; skips the test when there is no core to run.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = toolkit::InstallCore(home_.path());
    if (install_.empty()) GTEST_SKIP() << toolkit::RealCoreMissing();
  }
  // Cores that a failing test left behind (its host killed) are ended by pid.
  void TearDown() override {
    if (install_.empty()) return;
    for (const auto& [pid, cmd] : Cores()) ::kill(pid, SIGKILL);
  }
  toolkit::HostOptions Options() {
    toolkit::HostOptions o;
    o.env = {{"HOME", home_.path()}, {"TMPDIR", tmp_.path()}};
    return o;
  }
  // The cores started from this install directory, with their pids.
  std::vector<std::pair<pid_t, std::string>> Cores() {
    return toolkit::ProcessesMentioning(install_ + "/config/");
  }
  std::vector<std::string> TestConfigs() {
    return toolkit::NamesIn(install_ + "/config", "config_test_");
  }
  std::string Log() { return toolkit::ReadFile(tmp_ / "wexo_host_debug.log"); }

  toolkit::TempDir home_;
  toolkit::TempDir tmp_;
  std::string install_;
};

}  // namespace e2e
