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
