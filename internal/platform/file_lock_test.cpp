#include "internal/platform/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/platform/file_write.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

TEST(CreateLockFileTest, MakesOnlyANewPrivateFile) {
  toolkit::TempDir dir;
  const std::string fresh = dir / "fresh.lock";
  EXPECT_TRUE(CreateLockFile(fresh).valid());
  EXPECT_EQ(toolkit::FileMode(fresh) & 0777, 0600u);

  struct Case {
    const char* name;
    std::string path;
  } taken[] = {
      {"a file stands there", fresh},
      {"a link to a missing file stands there", dir / "link.lock"},
  };
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "link.lock").c_str()), 0);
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

}  // namespace
}  // namespace platform
