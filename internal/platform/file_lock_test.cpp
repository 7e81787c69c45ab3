#include "internal/platform/file_lock.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <string>

#include "internal/platform/file_write.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

// A link on Windows is a reparse point, which the Windows cases make (file_write_windows_test.cpp).
TEST(CreateLockFileTest, MakesOnlyANewPrivateFile) {
  toolkit::TempDir dir;
  const std::string fresh = dir / "fresh.lock";
  EXPECT_TRUE(CreateLockFile(fresh).valid());
#if !defined(_WIN32)
  EXPECT_EQ(toolkit::FileMode(fresh) & 0777, 0600u);
#endif

  struct Case {
    const char* name;
    std::string path;
  } taken[] = {
    {"a file stands there", fresh},
    {"a folder stands there", dir.path()},
#if !defined(_WIN32)
    {"a link to a missing file stands there", dir / "link.lock"},
#endif
  };
#if !defined(_WIN32)
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "link.lock").c_str()), 0);
#endif
  for (const Case& c : taken) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CreateLockFile(c.path).valid());
  }
  EXPECT_FALSE(toolkit::FileExists(dir / "missing"));
}

// The lock belongs to one opening of the file: a second one cannot take it while the first
// holds it, and can once the first is closed.
TEST(TryLockTest, OneHolderAtATime) {
  toolkit::TempDir dir;
  const std::string path = dir / "host.lock";
  Fd first = CreateLockFile(path);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(TryLock(first));
  Result<Fd> second = OpenForReading(path);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(TryLock(*second));
  first.reset();
  EXPECT_TRUE(TryLock(*second));
}

// What FileLock::Acquire answers: "held" once it holds the lock (which it lets go at once), else
// its error.
std::string Acquired(const std::string& path, std::chrono::milliseconds bound,
                     const std::function<bool()>& give_up) {
  Result<FileLock> lock = FileLock::Acquire(path, bound, give_up);
  return lock ? "held" : lock.error().text;
}

// Acquire tries again while another opening holds the lock, up to its bound or until it is told
// to give up, and takes the lock once it is free.
TEST(FileLockTest, WaitsForTheHolderWithinItsBound) {
  toolkit::TempDir dir;
  const std::string path = dir / "run.lock";
  {
    Result<FileLock> holder =
        FileLock::Acquire(path, std::chrono::milliseconds(0), [] { return false; });
    ASSERT_TRUE(holder) << holder.error().text;
    EXPECT_EQ(Acquired(path, std::chrono::milliseconds(20), [] { return false; }),
              "lock " + path + ": held by another process for 20 ms");
    int asked = 0;
    EXPECT_EQ(Acquired(path, std::chrono::hours(1), [&] { return ++asked == 3; }),
              "lock " + path + ": given up");
    EXPECT_EQ(asked, 3);
  }
  EXPECT_EQ(Acquired(path, std::chrono::milliseconds(0), [] { return true; }), "held");
  EXPECT_TRUE(Acquired(dir.path(), std::chrono::milliseconds(0), [] {
                return true;
              }).starts_with("open " + dir.path() + ": "));
}

}  // namespace
}  // namespace platform
