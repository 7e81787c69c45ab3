// Windows' pipes as WaitFor, ReadOnce and WriteOnce see them: room that the system counts, the
// ends' going, standard input read on a thread of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/platform/fd.h"
#include "internal/platform/system.h"
#include "internal/platform/wait.h"
#include "tests/toolkit/env.h"

namespace platform {
namespace {

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

HANDLE Native(const Fd& fd) { return reinterpret_cast<HANDLE>(fd.get()); }

Pipe MakePipe() {
  Result<Pipe> pipe = OpenPipe();
  EXPECT_TRUE(pipe) << pipe.error().text;
  return pipe ? std::move(*pipe) : Pipe{};
}

bool Writable(const Fd& fd) {
  WaitItem item{fd.get(), kWritable};
  return WaitFor(&item, 1, 0) == 1 && (item.got & kWritable) != 0;
}

TEST(WaitForPipeTest, TheWritersEndOfAPipeWhoseReaderHasGone) {
  Pipe pipe = MakePipe();
  pipe.read.reset();
  WaitItem item{pipe.write.get(), kWritable};
  EXPECT_EQ(WaitFor(&item, 1, 1000), 1);
  EXPECT_EQ(item.got, kWritable | kHangUp);
  errno = 0;
  EXPECT_EQ(WriteOnce(pipe.write.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// Wine counts no pipe's free room (it reports none, always): a pipe is found writable there
// whether full or not, and a write to a full one waits for the reader.
TEST(WaitForPipeTest, AFullPipeIsNotWritableAndAWriteTakesOnlyTheRoomLeft_NotUnderWine) {
  if (UnderWine()) GTEST_SKIP() << "wine reports no pipe's free room";
  Pipe pipe = MakePipe();
  const std::string chunk(1000, 'x');
  size_t total = 0;
  for (int i = 0; i < 1000 && Writable(pipe.write); ++i) {
    const ByteCount n = WriteOnce(pipe.write.get(), chunk.data(), chunk.size());
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  ASSERT_FALSE(Writable(pipe.write)) << total << " bytes taken and still room";
  ASSERT_GT(total, 0u);
  char buf[100];
  ASSERT_EQ(ReadOnce(pipe.read.get(), buf, sizeof buf), static_cast<ByteCount>(sizeof buf));
  ASSERT_TRUE(Writable(pipe.write));
  EXPECT_EQ(WriteOnce(pipe.write.get(), chunk.data(), chunk.size()),
            static_cast<ByteCount>(sizeof buf));
}

// A reader waiting in a read larger than the pipe's buffer leaves it no room by Windows' count,
// yet takes what comes at once: a browser reads the host's output that way. The pipe is looked at
// for a while after the reader starts its read (on a loaded machine the read may come late, and
// the test then shows less, never a false fault); wine counts no room at all, so there it shows
// the wait on a pipe without a count.
TEST(WaitForPipeTest, APipeWhoseReaderWaitsInAReadIsWritable) {
  Pipe pipe = MakePipe();
  HANDLE reading = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(reading, nullptr);
  DWORD got = 0;
  std::thread reader([&] {
    static char buf[64 * 1024];
    ::SetEvent(reading);
    ::ReadFile(Native(pipe.read), buf, sizeof buf, &got, nullptr);
  });
  ASSERT_EQ(::WaitForSingleObject(reading, 30000), WAIT_OBJECT_0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int looks = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(Writable(pipe.write)) << "no room found after " << looks << " looks";
    ++looks;
  }
  DWORD mode = 0;
  ASSERT_TRUE(
      ::GetNamedPipeHandleStateW(Native(pipe.write), &mode, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(mode & PIPE_NOWAIT, 0u) << "the wait left the pipe non-blocking";
  EXPECT_EQ(WriteOnce(pipe.write.get(), "hello", 5), 5);
  reader.join();
  ::CloseHandle(reading);
  EXPECT_EQ(got, 5u);
}

// Run as a child by the test below, its standard input and output pipes to the test: bytes come
// in, the reader thread holds them and reads no more until they are taken. A wait for the
// hang-up alone neither finds one while the writer is there nor spins on the bytes that wait;
// once the writer has gone (the test closes its end when the child writes \x01, which no line of
// gtest's holds), it is told.
// The exit code is the verdict.
constexpr const char* kChildVariable = "WEXO_WAIT_STDIN_CHILD";

uint64_t ThreadCpuMs() {
  FILETIME created, ended, kernel, user;
  ::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel, &user);
  auto ms = [](FILETIME t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
  };
  return ms(kernel) + ms(user);
}

TEST(WaitForStandardInputChild, ToldTheWritersGoingWithBytesWaiting) {
  if (!Environment(kChildVariable)) GTEST_SKIP() << "run by ReportsAHangUpWithBytesWaiting";
  auto verdict = [] {
    WaitItem in{kStandardInput, kReadable};
    if (WaitFor(&in, 1, 20000) != 1 || (in.got & kReadable) == 0) return 10;
    WaitItem hang_up{kStandardInput, kHangUp};
    const uint64_t before = ThreadCpuMs();
    if (WaitFor(&hang_up, 1, 1000) != 0) return 11;
    if (ThreadCpuMs() - before > 250) return 12;
    if (WriteOnce(kStandardOutput, "\x01", 1) != 1) return 13;
    if (WaitFor(&hang_up, 1, 20000) != 1 || (hang_up.got & kHangUp) == 0) return 14;
    char buf[8];
    if (ReadOnce(kStandardInput, buf, sizeof buf) != 3) return 15;
    return 42;
  };
  ::ExitProcess(static_cast<UINT>(verdict()));
}

TEST(WaitForStandardInputTest, ReportsAHangUpWithBytesWaiting) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // The child's ends are inherited, the test's own are not.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr;
  HANDLE in_write = nullptr;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&in_read, &in_write, &inherit, 0));
  ASSERT_TRUE(::CreatePipe(&out_read, &out_write, &inherit, 0));
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = out_write;
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=WaitForStandardInputChild.*";
  PROCESS_INFORMATION child{};
  BOOL started = FALSE;
  {
    toolkit::ScopedEnv marker(kChildVariable, "1");
    started = ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &child);
  }
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  ASSERT_TRUE(started) << ::GetLastError();
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(in_write, "abc", 3, &n, nullptr));
  // What the child writes until its word: gtest's lines first.
  char c = 0;
  while (c != '\x01' && ::ReadFile(out_read, &c, 1, &n, nullptr) && n == 1) {
  }
  ::CloseHandle(in_write);
  EXPECT_EQ(::WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(out_read);
  EXPECT_EQ(code, 42u) << "10: no bytes came, 11: a hang-up too soon, 12: the wait spun, "
                          "13: no word to the test, 14: no hang-up, 15: the bytes were lost";
}

}  // namespace
}  // namespace platform
