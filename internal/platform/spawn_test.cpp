#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/sys.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/programs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Writes a report of what it got (descriptors, signal state) and exits 0; see its source.
std::string FakeCore() { return toolkit::TestProgram("fake_core"); }

std::string ReadWhole(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// What a caller may hold when it spawns: a file as its standard input, /dev/null as descriptor 3
// without close-on-exec, SIGPIPE ignored and SIGTERM blocked. Also a folder for the fake core's
// reports, named in its environment. Everything is put back at the end.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path()).string();  // the fake core reports resolved paths
    std::ofstream(dir_ + "/input") << "input\n";

    saved_stdin_ = ::fcntl(0, F_DUPFD_CLOEXEC, 100);
    saved_fd3_ = ::fcntl(3, F_DUPFD_CLOEXEC, 100);  // -1 when 3 was free
    PutAt(0, ::open((dir_ + "/input").c_str(), O_RDONLY));
    PutAt(3, ::open("/dev/null", O_RDONLY));
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    ::setenv("FAKE_CORE_REPORT", dir_.c_str(), 1);
    ::setenv("FAKE_CORE_MODE", "exit:0", 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_CORE_MODE");
    ::unsetenv("FAKE_CORE_REPORT");
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGPIPE, old_pipe_);
    for (auto [fd, saved] : {std::pair{0, saved_stdin_}, std::pair{3, saved_fd3_}}) {
      if (saved >= 0) {
        ::dup2(saved, fd);
        ::close(saved);
      } else {
        ::close(fd);
      }
    }
  }

  // Makes `fd`, opened without close-on-exec, descriptor `at`.
  static void PutAt(int at, int fd) {
    ASSERT_GE(fd, 0);
    if (fd == at) return;
    ASSERT_EQ(::dup2(fd, at), at);
    ::close(fd);
  }

  // Runs the fake core as `name` with `options` and returns its report, one "key=value" a line.
  std::string RunReport(const std::string& name, SpawnOptions options) {
    options.path = FakeCore();
    options.argv = {FakeCore(), "-c", name};
    Result<pid_t> pid = Spawn(options);
    if (!pid) return "error: " + pid.error().text;
    int status = 0;
    WaitPidRetry(*pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "ended with status " + std::to_string(status);
    return ReadWhole(dir_ + "/" + name + ".report");
  }

  toolkit::TempDir tmp_;
  std::string dir_;

 private:
  int saved_stdin_ = -1;
  int saved_fd3_ = -1;
  void (*old_pipe_)(int) = nullptr;
  sigset_t old_mask_;
};

// The report's lines for `key`, joined with "|".
std::string Field(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::string values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0)
      values += (values.empty() ? "" : "|") + line.substr(key.size() + 1);
  }
  return values;
}

TEST_F(SpawnTest, ChildGetsTheStreamsDescriptorsAndSignalsAsked) {
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  const Fd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(err_fd.valid());
  const Fd in_fd(::fcntl(0, F_DUPFD_CLOEXEC, 0));  // the caller's input under another number
  ASSERT_TRUE(in_fd.valid());
  const std::string input = dir_ + "/input";

  struct Case {
    const char* name;
    ChildStream in, out, err;
    bool close_others;
    bool default_signals;
    std::string fds;  // what the child's descriptors refer to
    const char* sigpipe;
    const char* mask;
  } cases[] = {
      {"null device",
       {},
       {},
       {},
       true,
       true,
       "0 /dev/null|1 /dev/null|2 /dev/null",
       "default",
       "empty"},
      {"file, descriptor, inherited", ChildStream::Inherit(),
       ChildStream::File(out, O_WRONLY | O_CREAT | O_TRUNC), ChildStream::Descriptor(err_fd.get()),
       true, true, "0 " + input + "|1 " + out + "|2 " + err, "default", "empty"},
      // The caller's descriptor 0 is duplicated onto the outputs before the child's 0 is replaced.
      {"outputs from descriptor 0",
       {},
       ChildStream::Descriptor(0),
       ChildStream::Descriptor(0),
       true,
       true,
       "0 /dev/null|1 " + input + "|2 " + input,
       "default",
       "empty"},
      {"same number is inherited",
       ChildStream::Descriptor(0),
       ChildStream::Descriptor(in_fd.get()),
       {},
       true,
       true,
       "0 " + input + "|1 " + input + "|2 /dev/null",
       "default",
       "empty"},
      {"caller's descriptors and signal state kept",
       {},
       {},
       {},
       false,
       false,
       "0 /dev/null|1 /dev/null|2 /dev/null|3 /dev/null",
       "ignored",
       "not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.stdin_stream = c.in;
    options.stdout_stream = c.out;
    options.stderr_stream = c.err;
    options.close_other_descriptors = c.close_others;
    options.default_signals = c.default_signals;
    std::string report = RunReport(c.name, options);
    // Where the child keeps the caller's descriptors, those the test's own runner left open
    // follow the ones the case knows of.
    std::string fds = Field(report, "fd");
    if (!c.close_others && fds.size() > c.fds.size() && fds[c.fds.size()] == '|') {
      fds.resize(c.fds.size());
    }
    EXPECT_EQ(fds, c.fds) << report;
    EXPECT_EQ(Field(report, "sigpipe"), c.sigpipe);
    EXPECT_EQ(Field(report, "mask"), c.mask);
  }
  EXPECT_NE(ReadWhole(out).find("stdout"), std::string::npos);
  EXPECT_NE(ReadWhole(err).find("stderr"), std::string::npos);
}

TEST_F(SpawnTest, NewProcessGroupOnRequest) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "caller's group");
    SpawnOptions options;
    options.new_process_group = own;
    std::string report = RunReport(own ? "own" : "caller", options);
    EXPECT_EQ(Field(report, "group"), own ? "own" : "inherited") << report;
  }
}

TEST_F(SpawnTest, FailuresNameThePath) {
  const std::string text = dir_ + "/text";
  std::ofstream(text) << "not a program\n";
  ::chmod(text.c_str(), 0755);
  struct Case {
    std::string path;
    ChildStream out;
    const char* reason;
  } cases[] = {
      {dir_ + "/missing", {}, "No such file or directory"},
      {dir_, {}, "Permission denied"},
      {text, {}, "Exec format error"},
      {FakeCore(), ChildStream::File(dir_ + "/no/such/folder", O_WRONLY | O_CREAT),
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SpawnOptions options;
    options.path = c.path;
    options.argv = {c.path};
    options.stdout_stream = c.out;
    Result<pid_t> pid = Spawn(options);
    ASSERT_FALSE(pid) << "started pid " << *pid;
    EXPECT_EQ(pid.error().text, "posix_spawn " + c.path + ": " + c.reason);
  }
}

}  // namespace
}  // namespace platform
