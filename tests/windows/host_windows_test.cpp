// The Windows host end to end, driven from a Windows program as a browser drives it: pipes for
// standard input and output, the caller's origin and --parent-window as Chromium passes them,
// frames both ways; each test with an install folder (LOCALAPPDATA) and TEMP of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messaging/native.h"
#include "internal/platform/child.h"
#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/sys.h"
#include "internal/platform/wait.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/programs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds for a failing test, not timings: wine on a loaded machine is slow to start a process.
constexpr milliseconds kReplyBound{30000};
constexpr milliseconds kPromptly{5000};

std::string Frame(std::string_view body) {
  std::string out(4, '\0');
  messaging::EncodeFixed32(out.data(), static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

// A folder of the test's own, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("wexo-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str() const { return path_.generic_string(); }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The host started as Chromium starts it on Windows: "<host>" <origin> --parent-window=<HWND>.
class Host {
 public:
  explicit Host(std::vector<std::string> extra_args = {}) {
    Result<platform::Pipe> in = platform::OpenPipe();
    Result<platform::Pipe> out = platform::OpenPipe();
    if (!in || !out) {
      ADD_FAILURE() << "pipe";
      return;
    }
    platform::SpawnOptions o;
    o.path = toolkit::HostPath();
    o.argv = {o.path, "chrome-extension://knldjmfmopnpolahpmmgbagdohdnhkik/", "--parent-window=0"};
    o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
    o.stdin_stream = platform::ChildStream::Descriptor(in->read.get());
    o.stdout_stream = platform::ChildStream::Descriptor(out->write.get());
    Result<platform::Child> child = platform::Child::Start(o);
    if (!child) {
      ADD_FAILURE() << child.error().text;
      return;
    }
    child_ = std::move(*child);
    in_ = std::move(in->write);
    out_ = std::move(out->read);
  }

  void Send(std::string_view bytes) { ASSERT_EQ(platform::WriteAll(in_.get(), bytes), 0); }
  void SendFrame(std::string_view body) { Send(Frame(body)); }
  void CloseStdin() { in_.reset(); }

  std::optional<std::string> ReadFrame(milliseconds bound = kReplyBound) {
    const Clock::time_point deadline = Clock::now() + bound;
    char header[4];
    if (!ReadExact(header, 4, deadline)) return std::nullopt;
    std::string body(messaging::DecodeFixed32(header), '\0');
    if (!ReadExact(body.data(), body.size(), deadline)) return std::nullopt;
    return body;
  }

  // The exit code once the host has ended, or nullopt while it runs after `bound`.
  std::optional<int> Wait(milliseconds bound = kPromptly) {
    int status = 0;
    if (!child_.WaitUntil(Clock::now() + bound, &status)) return std::nullopt;
    return status;
  }
  platform::ProcessId pid() const { return child_.pid(); }

 private:
  bool ReadExact(char* dst, size_t n, Clock::time_point deadline) {
    while (n > 0) {
      platform::WaitItem item{out_.get(), platform::kReadable};
      if (platform::WaitFor(&item, 1, platform::MillisLeft(deadline)) <= 0) return false;
      const platform::ByteCount got = platform::ReadOnce(out_.get(), dst, n);
      if (got <= 0) return false;
      dst += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  platform::Child child_;
  platform::Fd in_;
  platform::Fd out_;
};

// Each test: its own LOCALAPPDATA (the install folder under it) and TEMP (the diagnostic log),
// which the host inherits.
class WindowsHostTest : public ::testing::Test {
 protected:
  std::string InstallDir() const { return (local_ / "Wexo").generic_string(); }
  std::string DiagnosticLog() const {
    std::ifstream f(temp_ / "wexo_host_debug.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  ScratchDir local_;
  ScratchDir temp_;
  toolkit::ScopedEnv local_env_{"LOCALAPPDATA", local_.str()};
  toolkit::ScopedEnv temp_env_{"TEMP", temp_.str()};
};

TEST_F(WindowsHostTest, AnswersPingAndEndsWhenTheBrowserClosesItsPipes) {
  Host host;
  host.SendFrame(R"({"id":"abc","cmd":"PING"})");
  EXPECT_EQ(host.ReadFrame(), R"({"id":"abc","cmd":"PING","status":"pong","data":"pong"})");
  host.CloseStdin();
  // Chromium terminates the host 2 s after it closed the pipes; the host is gone before.
  EXPECT_EQ(host.Wait(kPromptly), 0);
  EXPECT_NE(DiagnosticLog().find("Replying PONG"), std::string::npos) << DiagnosticLog();
}

// A text-mode stream would write each 0x0a of a frame's header as 0x0d 0x0a, and read 0x0d 0x0a
// as 0x0a: the headers of these replies and requests hold both bytes.
TEST_F(WindowsHostTest, FramesPassInBinary) {
  Host host;
  std::vector<std::string> ids;
  for (size_t n = 1; n <= 300; ++n) {
    ids.push_back(std::string(n, 'a'));
    host.SendFrame(R"({"id":")" + ids.back() + R"(","cmd":"PING"})");
  }
  for (const std::string& id : ids) {
    const std::string want = R"({"id":")" + id + R"(","cmd":"PING","status":"pong","data":"pong"})";
    ASSERT_EQ(host.ReadFrame(), want);
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
