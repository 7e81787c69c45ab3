#include "internal/platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

#include "internal/platform/sys.h"
#include "internal/platform/wait.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {
namespace {

#if defined(_WIN32)
constexpr const char* kNullDevice = "NUL";
bool IsOpen(Handle fd) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0;
}
// Not inherited by the processes this one starts.
bool IsCloseOnExec(Handle fd) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) == 0;
}
void CloseDirectly(Handle fd) { ::CloseHandle(reinterpret_cast<HANDLE>(fd)); }
#else
constexpr const char* kNullDevice = "/dev/null";
bool IsOpen(Handle fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool IsCloseOnExec(Handle fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == FD_CLOEXEC; }
void CloseDirectly(Handle fd) { ::close(fd); }
#endif

// Each case gets two open descriptors, a and b, and says which of them it leaves open. A case
// that releases a descriptor leaves it to the test, which closes what is still open.
TEST(FdTest, ClosesWhatItOwnsOnceAndNothingElse) {
  struct Case {
    const char* name;
    void (*run)(Handle a, Handle b);
    bool a_open;
    bool b_open;
  } cases[] = {
      {"destructor closes", [](Handle a, Handle) { Fd fa(a); }, false, true},
      {"release hands over", [](Handle a, Handle) { (void)Fd(a).release(); }, true, true},
      {"reset closes the old one",
       [](Handle a, Handle b) {
         Fd fa(a);
         fa.reset(b);
         EXPECT_EQ(fa.get(), b);
         (void)fa.release();
       },
       false, true},
      {"reset to the same keeps it",
       [](Handle a, Handle) {
         Fd fa(a);
         fa.reset(a);
         (void)fa.release();
       },
       true, true},
      {"reset to none closes",
       [](Handle a, Handle) {
         Fd fa(a);
         fa.reset();
         EXPECT_FALSE(fa.valid());
       },
       false, true},
      {"moved-from closes nothing",
       [](Handle a, Handle) {
         Fd fa(a);
         Fd fb(std::move(fa));
         EXPECT_EQ(fb.get(), a);
         (void)fb.release();
       },
       true, true},
      {"move assignment closes the overwritten one",
       [](Handle a, Handle b) {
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
    const Handle a = OpenCloexec(kNullDevice, O_RDONLY);
    const Handle b = OpenCloexec(kNullDevice, O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    c.run(a, b);
    EXPECT_EQ(IsOpen(a), c.a_open);
    EXPECT_EQ(IsOpen(b), c.b_open);
    for (Handle fd : {a, b}) {
      if (IsOpen(fd)) CloseDirectly(fd);
    }
  }
}

TEST(FdTest, PipeEndsAreConnectedAndCloseOnExec) {
  Result<Pipe> pipe = OpenPipe();
  ASSERT_TRUE(pipe) << pipe.error().text;
  for (Handle fd : {pipe->read.get(), pipe->write.get()}) EXPECT_TRUE(IsCloseOnExec(fd)) << fd;
  ASSERT_EQ(WriteOnce(pipe->write.get(), "x", 1), 1);
  pipe->write.reset();
  char buf[2];
  EXPECT_EQ(ReadOnce(pipe->read.get(), buf, sizeof buf), 1);
  EXPECT_EQ(ReadOnce(pipe->read.get(), buf, sizeof buf), 0) << "the write end is closed";
}

}  // namespace
}  // namespace platform
