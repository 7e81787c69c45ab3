// For the core manager's tests: a throw-away install directory with the fake core (or another
// program) as bin/xray, HOME and TMPDIR moved into it, and ways to look at what the cores did.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/types.h"
#include "internal/xray/core_config.h"
#include "internal/xray/manager.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/programs.h"

namespace xray {

inline constexpr char kOutbound[] = R"({"protocol":"freedom","tag":"proxy"})";

// A temporary tree: root/home as HOME, root/tmp as TMPDIR, root/install as the install
// directory, root/reports for the fake core's reports. umask 022 inside.
class TempInstallTest : public ::testing::Test {
 protected:
  TempInstallTest()
      : root_(tmp_.path()),
        install_(root_ + "/install"),
        reports_(root_ + "/reports"),
        home_("HOME", root_ + "/home"),
        tmpdir_("TMPDIR", root_ + "/tmp"),
        report_env_("FAKE_CORE_REPORT", reports_),
        mode_env_("FAKE_CORE_MODE", "listen") {
    for (const char* sub : {"/home", "/tmp", "/install", "/reports"}) {
      std::filesystem::create_directory(root_ + sub);
    }
  }
  ~TempInstallTest() override { Stop(); }

  // Puts `program` at bin/xray under the install directory.
  void InstallCore(const std::string& program = toolkit::TestProgram("fake_core")) {
    std::filesystem::create_directories(install_ + "/bin");
    std::filesystem::create_symlink(program, install_ + "/bin/xray");
  }

  static void SetMode(const std::string& mode) { ::setenv("FAKE_CORE_MODE", mode.c_str(), 1); }

  std::string ConfigDir() const { return install_ + "/config"; }
  std::string RunConfig() const { return ConfigDir() + "/config_run.json"; }
  std::string TestConfig(int64_t port) const {
    return ConfigDir() + "/config_test_" + std::to_string(port) + ".json";
  }
  std::string LogFile() const { return ConfigDir() + "/wexo.log"; }

  // The fake core's report for the configuration file `config_name`, as key and values.
  std::multimap<std::string, std::string> Report(const std::string& config_name) const {
    std::multimap<std::string, std::string> fields;
    std::istringstream in(toolkit::ReadFile(reports_ + "/" + config_name + ".report"));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
  }
  static std::vector<std::string> Values(const std::multimap<std::string, std::string>& report,
                                         const std::string& key) {
    std::vector<std::string> values;
    auto [first, last] = report.equal_range(key);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
  }
  platform::ProcessId ReportedPid(const std::string& config_name) const {
    auto report = Report(config_name);
    auto it = report.find("pid");
    return it == report.end() ? 0 : std::stoi(it->second);
  }
  // The test configurations left in the configuration directory.
  std::vector<std::string> TestConfigsLeft() const {
    return toolkit::NamesIn(ConfigDir(), "config_test_");
  }

  Result<int64_t> StartCore() { return Start(install_, kOutbound); }
  Result<TestCore> StartTestCore() { return StartTest(install_, kOutbound); }

  // The configuration that a start for `port` writes.
  static std::string ConfigFor(int64_t port) {
    Result<std::string> text = generateConfig(port, kOutbound);
    return text ? *text : text.error().text;
  }

  toolkit::TempDir tmp_;
  const std::string root_;
  const std::string install_;
  const std::string reports_;

 private:
  toolkit::ScopedEnv home_, tmpdir_, report_env_, mode_env_;
  toolkit::ScopedUmask umask_{022};
};

}  // namespace xray
