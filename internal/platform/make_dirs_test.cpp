#include "internal/platform/make_dirs.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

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

#if defined(_WIN32)
// Windows keeps no modes; a path there may be as long as CreateDirectoryW takes, MAX_PATH less
// room for an 8.3 name.
constexpr size_t kLongestPath = 248;
#else
constexpr size_t kLongestPath = PATH_MAX;

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
}
#endif

#if defined(_WIN32)
// A drive that is not there, "Y:" say.
std::string MissingDrive() {
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'Z'; letter > 'C'; --letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) return std::string(1, letter) + ":";
  }
  return "";
}
#endif

// A folder the function made: one with mode 0755 (on Windows: a folder).
void ExpectMade(const std::string& dir) {
#if defined(_WIN32)
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
#else
  EXPECT_EQ(Mode(dir), 0755u) << dir;
#endif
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
#if defined(_WIN32)
    ASSERT_TRUE(fs::create_directory(dir_ + "/old"));
#else
    ASSERT_EQ(::mkdir((dir_ + "/old").c_str(), 0700), 0);
#endif
  }

#if !defined(_WIN32)
  toolkit::ScopedUmask umask_{077};
#endif
  toolkit::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(MakeDirsTest, MakesWhatIsMissingAndNamesWhatFails) {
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
#if !defined(_WIN32)
    // On Windows a name that long makes the path too long before anything is made (and wine
    // answers it as missing).
    {"name too long",
     dir_ + "/e/" + std::string(NAME_MAX + 1, 'n'),
     "mkdir " + dir_ + "/e/" + std::string(NAME_MAX + 1, 'n') + ": File name too long",
     {dir_ + "/e"}},
#else
    {"backslashes", dir_ + "\\w\\x", "", {dir_ + "/w", dir_ + "/w/x"}},
    {"a drive's root", dir_.substr(0, 3), "", {}},
    {"below a verbatim prefix", "\\\\?\\" + dir_ + "\\v\\w", "", {dir_ + "/v", dir_ + "/v/w"}},
    {"a missing drive",
     MissingDrive() + "\\x\\y",
     "mkdir " + MissingDrive() + "\\x: No such file or directory",
     {}},
#endif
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
    for (const std::string& d : c.new_0755) ExpectMade(d);
  }
#if !defined(_WIN32)
  EXPECT_EQ(Mode(dir_ + "/old"), 0700u) << "an existing folder keeps its mode";
#endif
}

#if !defined(_WIN32)
TEST_F(MakeDirsTest, TheUmaskAppliesUnlessIgnored) {
  ASSERT_TRUE(MakeDirs(dir_ + "/m/n"));
  EXPECT_EQ(Mode(dir_ + "/m"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/m/n"), 0700u);
  ASSERT_TRUE(MakeDirs(dir_ + "/m/n/o", Umask::kIgnored));
  EXPECT_EQ(Mode(dir_ + "/m/n"), 0700u) << "an existing folder keeps its mode";
  EXPECT_EQ(Mode(dir_ + "/m/n/o"), 0755u);
}
#endif

// As deep as a path may be, in one-letter folders: thousands of them on Linux. A function that
// recursed once a level would need more than the small stack of a thread for that.
TEST_F(MakeDirsTest, DeepPathOnASmallStack) {
  std::string deep = dir_;
  while (deep.size() + 2 < kLongestPath) deep += "/d";
  Result<void> made = Error{"not run"};
  RunOnStack(512 * 1024, [&] { made = MakeDirs(deep, Umask::kIgnored); });
  ASSERT_TRUE(made) << made.error().text;
  ExpectMade(deep);
  // Removed from the bottom up: a recursive removal would hold a descriptor for each level.
  std::error_code ec;
  for (std::string d = deep; d.size() > dir_.size(); d.resize(d.rfind('/'))) fs::remove(d, ec);
}

}  // namespace
}  // namespace platform
