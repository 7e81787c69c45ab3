#include "internal/platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each case gets two open descriptors, a and b, and says which of them it leaves open. A case
// that releases a descriptor leaves it to the test, which closes what is still open.
TEST(FdTest, ClosesWhatItOwnsOnceAndNothingElse) {
  struct Case {
    const char* name;
    void (*run)(int a, int b);
    bool a_open;
    bool b_open;
  } cases[] = {
      {"destructor closes", [](int a, int) { Fd fa(a); }, false, true},
      {"release hands over", [](int a, int) { (void)Fd(a).release(); }, true, true},
      {"reset closes the old one",
       [](int a, int b) {
         Fd fa(a);
         fa.reset(b);
         EXPECT_EQ(fa.get(), b);
         (void)fa.release();
       },
       false, true},
      {"reset to the same keeps it",
       [](int a, int) {
         Fd fa(a);
         fa.reset(a);
         (void)fa.release();
       },
       true, true},
      {"reset to none closes",
       [](int a, int) {
         Fd fa(a);
         fa.reset();
         EXPECT_FALSE(fa.valid());
       },
       false, true},
      {"moved-from closes nothing",
       [](int a, int) {
         Fd fa(a);
         Fd fb(std::move(fa));
         EXPECT_EQ(fb.get(), a);
         (void)fb.release();
       },
       true, true},
      {"move assignment closes the overwritten one",
       [](int a, int b) {
         Fd fa(a);
         Fd fb(b);
         fb = std::move(fa);
         EXPECT_EQ(fb.get(), a);
         (void)fb.release();
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    c.run(a, b);
    EXPECT_EQ(IsOpen(a), c.a_open);
    EXPECT_EQ(IsOpen(b), c.b_open);
    for (int fd : {a, b}) {
      if (IsOpen(fd)) ::close(fd);
    }
  }
}

TEST(FdTest, PipeEndsAreConnectedAndCloseOnExec) {
  Result<Pipe> pipe = OpenPipe();
  ASSERT_TRUE(pipe) << pipe.error().text;
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  pipe->write.reset();
  char buf[2];
  EXPECT_EQ(::read(pipe->read.get(), buf, sizeof buf), 1);
  EXPECT_EQ(::read(pipe->read.get(), buf, sizeof buf), 0) << "the write end is closed";
}

}  // namespace
}  // namespace platform
