#include "internal/config/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/toolkit/env.h"

namespace config {
namespace {

TEST(PathsTest, InstallDirFromHome) {
  struct Case {
    const char* home;
    const char* want;
  } cases[] = {
      {"/Users/someone", "/Users/someone/Library/Application Support/Wexo"},
      {"/Users/someone/", "/Users/someone/Library/Application Support/Wexo"},
      {"/", "/Library/Application Support/Wexo"},
      {"/Users/someone/../other", "/Users/other/Library/Application Support/Wexo"},
      {"work/someone", "work/someone/Library/Application Support/Wexo"},
      {"//Users//./someone", "/Users/someone/Library/Application Support/Wexo"},
      {"/..", "/Library/Application Support/Wexo"},
      {"../x", "../x/Library/Application Support/Wexo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    toolkit::ScopedEnv home("HOME", c.home);
    Result<std::string> dir = GetInstallDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(PathsTest, HomeUnsetOrEmpty) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(home ? "empty" : "unset");
    toolkit::ScopedEnv scoped("HOME", home);
    Result<std::string> dir = GetInstallDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text, "$HOME is not defined");
  }
}

TEST(PathsTest, DerivedPaths) {
  struct Case {
    const char* install;
    const char* bin;
    const char* config;
    const char* log;
  } cases[] = {
      {"/Users/someone/Library/Application Support/Wexo",
       "/Users/someone/Library/Application Support/Wexo/bin",
       "/Users/someone/Library/Application Support/Wexo/config",
       "/Users/someone/Library/Application Support/Wexo/config/wexo.log"},
      {"", "bin", "config", "config/wexo.log"},
      {"/", "/bin", "/config", "/config/wexo.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    EXPECT_EQ(GetBinDir(c.install), c.bin);
    EXPECT_EQ(GetConfigDir(c.install), c.config);
    EXPECT_EQ(GetLogFile(c.install), c.log);
  }
}

// Every path of the layout, each from its one function, for an install folder that needs cleaning.
TEST(PathsTest, LayoutPaths) {
  const std::string install = "/home/u/Library/Application Support/Wexo/";
  const std::string root = "/home/u/Library/Application Support/Wexo";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"host", GetHostFile(install), root + "/bin/wexo-host"},
      {"core", GetCoreFile(install), root + "/bin/xray"},
      {"hosts", GetHostsDir(install), root + "/config/hosts"},
      {"run config", GetRunConfigFile(install), root + "/config/config_run.json"},
      {"test config", GetTestConfigFile(install, 10808), root + "/config/config_test_10808.json"},
      {"run lock", GetRunLockFile(install), root + "/config/config_run.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The names the records of ended hosts may name: only what the layout functions above spell.
TEST(PathsTest, ConfigNames) {
  struct Case {
    const char* name;
    bool run;
    bool test;
  } cases[] = {
      {"config_run.json", true, false},
      {"config_test_1.json", false, true},
      {"config_test_10808.json", false, true},
      {"config_test_.json", false, false},
      {"config_test_12a.json", false, false},
      {"config_test_-1.json", false, false},
      {"config_test_1.json.part", false, false},
      {"config_test_1.jso", false, false},
      {"xconfig_test_1.json", false, false},
      {"config_run.json.1", false, false},
      {"config_run.lock", false, false},
      {"wexo.log", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRunConfigName(c.name), c.run);
    EXPECT_EQ(IsTestConfigName(c.name), c.test);
  }
  // What the layout writes, it also recognises.
  for (int64_t port : {1, 443, 65535}) {
    const std::string path = GetTestConfigFile("/i", port);
    EXPECT_TRUE(IsTestConfigName(path.substr(path.rfind('/') + 1))) << path;
  }
  EXPECT_TRUE(IsRunConfigName(GetRunConfigFile("/i").substr(std::string("/i/config/").size())));
}

TEST(PathsTest, DiagnosticLogPath) {
  struct Case {
    const char* tmpdir;  // nullptr: TMPDIR unset
    const char* want;
  } cases[] = {
      {nullptr, "/tmp/wexo_host_debug.log"},
      {"", "/tmp/wexo_host_debug.log"},
      {"/var/folders/xy/T/", "/var/folders/xy/T/wexo_host_debug.log"},
      {"//", "/wexo_host_debug.log"},
      {"rel", "rel/wexo_host_debug.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "unset");
    EXPECT_EQ(DiagnosticLogPath(c.tmpdir), c.want);
  }
}

TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a/b/../..", "."},
      {"a/../../b", "../b"},
      {"/a/./b/", "/a/b"},
      {"a//b", "a/b"},
      {"../..", "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace config
