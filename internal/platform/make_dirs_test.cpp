#include "internal/platform/make_dirs.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
}

// Runs `f` on a thread with a stack of `size` bytes and waits for it.
void RunOnStack(size_t size, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// A fresh folder with a file `file` and a folder `old` (mode 0700) in it; umask 077, so that a
// mode of 0755 is the function's doing.
class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ + "/file") << "x";
    ASSERT_EQ(::mkdir((dir_ + "/old").c_str(), 0700), 0);
  }

  toolkit::ScopedUmask umask_{077};
  toolkit::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(MakeDirsTest, MakesWhatIsMissingAndNamesWhatFails) {
  const std::string long_name(NAME_MAX + 1, 'n');
  struct Case {
    const char* name;
    std::string dir;
    std::string error;                  // empty: success
    std::vector<std::string> new_0755;  // folders that must now exist with mode 0755
  } cases[] = {
      {"new chain", dir_ + "/a/b c/d", "", {dir_ + "/a", dir_ + "/a/b c", dir_ + "/a/b c/d"}},
      {"existing folder is left as it is", dir_ + "/old", "", {}},
      {"below an existing folder", dir_ + "/old/x/y", "", {dir_ + "/old/x", dir_ + "/old/x/y"}},
      {"trailing and doubled slashes", dir_ + "/t//u/", "", {dir_ + "/t", dir_ + "/t/u"}},
      {"file in the way", dir_ + "/file", "mkdir " + dir_ + "/file: Not a directory", {}},
      {"file above", dir_ + "/file/g/h", "mkdir " + dir_ + "/file/g/h: Not a directory", {}},
      {"name too long",
       dir_ + "/e/" + long_name,
       "mkdir " + dir_ + "/e/" + long_name + ": File name too long",
       {dir_ + "/e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> made = MakeDirs(c.dir, Umask::kIgnored);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().text;
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text, c.error);
    }
    for (const std::string& d : c.new_0755) EXPECT_EQ(Mode(d), 0755u) << d;
  }
  EXPECT_EQ(Mode(dir_ + "/old"), 0700u) << "an existing folder keeps its mode";
}

TEST_F(MakeDirsTest, TheUmaskAppliesUnlessIgnored) {
  ASSERT_TRUE(MakeDirs(dir_ + "/m/n"));
  EXPECT_EQ(Mode(dir_ + "/m"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/m/n"), 0700u);
  ASSERT_TRUE(MakeDirs(dir_ + "/m/n/o", Umask::kIgnored));
  EXPECT_EQ(Mode(dir_ + "/m/n"), 0700u) << "an existing folder keeps its mode";
  EXPECT_EQ(Mode(dir_ + "/m/n/o"), 0755u);
}

// As deep as a path may be, in one-letter folders: thousands of them on Linux. A function that
// recursed once a level would need more than the small stack of a thread for that.
TEST_F(MakeDirsTest, DeepPathOnASmallStack) {
  std::string deep = dir_;
  while (deep.size() + 2 < PATH_MAX) deep += "/d";
  Result<void> made = Error{"not run"};
  RunOnStack(512 * 1024, [&] { made = MakeDirs(deep, Umask::kIgnored); });
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(Mode(deep), 0755u);
  // Removed from the bottom up: a recursive removal would hold a descriptor for each level.
  for (std::string d = deep; d.size() > dir_.size(); d.resize(d.rfind('/'))) ::rmdir(d.c_str());
}

}  // namespace
}  // namespace platform
