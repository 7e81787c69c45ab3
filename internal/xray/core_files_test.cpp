// What a start does with whatever it finds where its configuration and the core log belong.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/xray/core_log.h"
#include "internal/xray/temp_install_test.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"

namespace xray {
namespace {

namespace fs = std::filesystem;

class CoreFilesTest : public TempInstallTest {
 protected:
  void SetUp() override {
    InstallCore();
    toolkit::MakeDirs(ConfigDir());
    toolkit::WriteFile(target_, "not ours", 0644);
  }

  // Something odd at `path`.
  struct Odd {
    const char* name;
    std::function<void(const std::string& path)> put;
  };
  std::vector<Odd> Odds() const {
    return {
        {"FIFO that nobody reads",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"link to another file",
         [this](const std::string& path) { fs::create_symlink(target_, path); }},
        {"dangling link",
         [this](const std::string& path) { fs::create_symlink(target_ + ".new", path); }},
    };
  }
  void ExpectTargetUntouched() const {
    EXPECT_EQ(toolkit::ReadFile(target_), "not ours");
    EXPECT_EQ(toolkit::FileMode(target_), 0644u);
    EXPECT_FALSE(fs::exists(target_ + ".new"));
  }
  std::vector<std::string> CoreOutput() const { return Values(Report("config_run.json"), "fd"); }

  const std::string target_ = root_ + "/target";
};

TEST_F(CoreFilesTest, RunConfigurationReplacesWhatStandsThere) {
  for (const Odd& odd : Odds()) {
    SCOPED_TRACE(odd.name);
    fs::remove(RunConfig());
    odd.put(RunConfig());
    Result<int64_t> port = StartCore();
    ASSERT_TRUE(port) << port.error().text;
    EXPECT_TRUE(toolkit::Connects(*port)) << "the core read its configuration";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(RunConfig())));
    EXPECT_EQ(toolkit::FileMode(RunConfig()), 0600u);
    EXPECT_EQ(toolkit::ReadFile(RunConfig()), ConfigFor(*port));
    ExpectTargetUntouched();
    EXPECT_EQ(toolkit::NamesIn(ConfigDir(), "."), std::vector<std::string>{})
        << "a temporary file left behind";
  }
}

TEST_F(CoreFilesTest, CoreLogThatIsNotOurFileIsLeftAlone) {
  for (const Odd& odd : Odds()) {
    SCOPED_TRACE(odd.name);
    fs::remove(LogFile());
    odd.put(LogFile());
    Result<int64_t> port = StartCore();
    ASSERT_TRUE(port) << port.error().text;
    EXPECT_EQ(CoreOutput(),
              (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(LogFile())));
    ExpectTargetUntouched();
  }
}

TEST_F(CoreFilesTest, CoreLogIsPrivateAndMovedAsideWhenLarge) {
  const std::string old = LogFile() + ".1";
  struct Case {
    const char* name;
    off_t size;  // of the log before the start, mode 0644
    bool moved;  // to wexo.log.1, over the older one there
  } cases[] = {
      {"small", 100, false},
      {"at the limit", kCoreLogLimit, false},
      {"over the limit", kCoreLogLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::WriteFile(LogFile(), "", 0644);
    ASSERT_EQ(::truncate(LogFile().c_str(), c.size), 0);
    toolkit::WriteFile(old, "older", 0600);

    ASSERT_TRUE(StartCore());
    const std::string log = toolkit::ReadFile(LogFile());
    const std::string own_lines = "fake core " + std::to_string(coreProcess->pid()) + " stdout\n";
    EXPECT_EQ(toolkit::FileMode(LogFile()), 0600u);
    EXPECT_EQ(CoreOutput()[1], "1 " + fs::canonical(LogFile()).string());
    if (c.moved) {
      EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(toolkit::FileMode(old), 0600u) << "narrowed before it was moved";
      EXPECT_EQ(log.rfind(own_lines, 0), 0u) << "a new log begins with the new core";
    } else {
      EXPECT_EQ(toolkit::ReadFile(old), "older");
      EXPECT_EQ(log.find(own_lines, static_cast<size_t>(c.size)), static_cast<size_t>(c.size))
          << "appended to the old log";
    }
  }
  fs::remove(LogFile());
  ASSERT_TRUE(StartCore());
  EXPECT_EQ(toolkit::FileMode(LogFile()), 0600u) << "a new log";
}

}  // namespace
}  // namespace xray
