#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/child.h"
#include "internal/platform/fake_core_test.h"
#include "internal/platform/identity.h"
#include "internal/platform/wait.h"
#include "tests/toolkit/programs.h"

namespace platform {
namespace {

TEST(IdentityWindowsTest, TellsAChildFromALaterOneAndNamesItsGroup) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "caller's group");
    Child first = testing::StartFakeCore("never", testing::FakeCoreOptions("first", own));
    Child second = testing::StartFakeCore("never", testing::FakeCoreOptions("second", own));
    Result<ProcessIdentity> a = IdentityOf(first.pid());
    Result<ProcessIdentity> b = IdentityOf(second.pid());
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_NE(a->start_time, 0u);
    EXPECT_LE(a->start_time, b->start_time) << "started before";
    Result<ProcessIdentity> again = IdentityOf(first.pid());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->start_time, a->start_time);
    // A leader is its own group, and so is a process in no job of this host's.
    EXPECT_EQ(a->group, first.pid());
  }
}

// Where the command line is hidden (under wine, always), the executable names the process.
TEST(IdentityWindowsTest, StartedWithKnowsTheCoreByItsCommandLineOrItsExecutable) {
  testing::Folder dir;
  const SpawnOptions options = testing::FakeCoreOptions(dir / "config_run.json", true);
  Child core = testing::StartFakeCore("never", options);
  Result<ProcessIdentity> id = IdentityOf(core.pid());
  ASSERT_TRUE(id) << id.error().text;
  if (testing::UnderWine()) {
    EXPECT_TRUE(id->image_only) << "wine reads no command line";
  }
  if (id->image_only) {
    ASSERT_EQ(id->argv.size(), 1u);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(id->argv[0], options.path, ec)) << id->argv[0];
  } else {
    EXPECT_EQ(id->argv, options.argv);
    EXPECT_FALSE(StartedWith(*id, {options.path, "-c", dir / "config_other.json"}));
  }
  EXPECT_TRUE(StartedWith(*id, options.argv));
  // The same program under another spelling of its path.
  std::string spelled = options.path;
  for (char& c : spelled) c = c == '/' ? '\\' : c;
  EXPECT_TRUE(StartedWith(*id, {spelled, "-c", dir / "config_run.json"}));
  const std::string other = toolkit::TestProgram("core_parent");
  EXPECT_FALSE(StartedWith(*id, {other, "-c", dir / "config_run.json"}));
}

TEST(IdentityWindowsTest, ReadsTheCommandLineNotUnderWine) {
  if (testing::UnderWine()) GTEST_SKIP() << "wine reads no other process's command line";
  SpawnOptions options = testing::FakeCoreOptions("two words");
  options.argv.push_back("a \"quoted\" one\\");
  Child core = testing::StartFakeCore("never", options);
  Result<ProcessIdentity> id = IdentityOf(core.pid());
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_FALSE(id->image_only);
  EXPECT_EQ(id->argv, options.argv);
}

TEST(IdentityWindowsTest, AnEndedChildHasEndedBeforeItsReaping) {
  Child core = testing::StartFakeCore("exit:0");
  const Fd watch = OpenExitWatch(core.pid());
  ASSERT_TRUE(watch.valid());
  WaitItem ended{watch.get(), kReadable, 0};
  ASSERT_EQ(WaitFor(&ended, 1, 30000), 1);
  Result<ProcessIdentity> id = IdentityOf(core.pid());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, "process " + std::to_string(core.pid()) + " has ended");
}

}  // namespace
}  // namespace platform
