#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/child.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fake_core_test.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "tests/toolkit/env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::Field;
using testing::Fields;
using testing::ReadWhole;

// Whether `reported`, a standard handle as the fake core tells it, is `kind` ("null", "pipe",
// "file") and, for a file, the file at `path`, however either path is spelled.
::testing::AssertionResult Is(const std::string& reported, const std::string& kind,
                              const std::string& path = "") {
  if (kind != "file") {
    if (reported == kind) return ::testing::AssertionSuccess();
  } else if (reported.rfind("file ", 0) == 0) {
    std::error_code ec;
    if (fs::equivalent(reported.substr(5), path, ec)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "is " << reported << ", not " << kind << " " << path;
}

// What a caller may hold when it spawns: a file as its standard input and a handle that a child
// would inherit were it not for the handle list (an inheritable event, as a library may leave
// one). Also a folder for the fake core's reports, named in its environment. Everything is put
// back at the end.
class SpawnWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_ / "input";
    testing::WriteWhole(input_, "input\n");
    saved_stdin_ = ::GetStdHandle(STD_INPUT_HANDLE);
    stdin_ = Fd(OpenCloexec(input_.c_str(), O_RDONLY));
    ASSERT_TRUE(stdin_.valid());
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(stdin_.get()));
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    stray_ = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(stray_, nullptr);
  }
  void TearDown() override {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_stdin_);
    if (stray_ != nullptr) ::CloseHandle(stray_);
  }

  // Runs the fake core as `name` with `options` (its own argv when they have none) and returns
  // its report, one "key=value" a line.
  std::string RunReport(const std::string& name, SpawnOptions options) {
    if (options.path.empty()) options.path = testing::FakeCorePath();
    if (options.argv.empty()) options.argv = {options.path, "-c", name};
    Result<Child> child = Child::Start(options);
    if (!child) return "error: " + child.error().text;
    const ExitStatus end = ReadExitStatus(child->Wait());
    if (end.killed || end.code != 0) return "ended with " + std::to_string(end.killer_number);
    return ReadWhole(dir_ / (name + ".report"));
  }

  testing::Folder dir_;
  std::string input_;

 private:
  toolkit::ScopedEnv report_env_{"FAKE_CORE_REPORT", dir_.path()};
  toolkit::ScopedEnv mode_env_{"FAKE_CORE_MODE", "exit:0"};
  HANDLE saved_stdin_ = nullptr;
  Fd stdin_;
  HANDLE stray_ = nullptr;
};

// The names of the handles that the report says the fake core could hand on, sorted.
std::vector<std::string> InheritableHandles(const std::string& report) {
  std::vector<std::string> names;
  for (const std::string& h : Fields(report, "handle")) names.push_back(h.substr(h.find(' ') + 1));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SpawnWindowsTest, ChildGetsTheStreamsAskedAndNoOtherHandle) {
  const std::string out = dir_ / "out", err = dir_ / "err", piped = dir_ / "piped";
  const Fd err_fd(OpenCloexec(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  ASSERT_TRUE(err_fd.valid());
  Result<Pipe> pipe = OpenPipe();
  ASSERT_TRUE(pipe) << pipe.error().text;

  struct Expected {
    std::string kind;
    std::string path = {};
  };
  struct Case {
    const char* name;
    ChildStream in, out, err;
    bool close_others;
    bool default_signals;
    Expected want[3];
  } cases[] = {
      {"null device", {}, {}, {}, true, true, {{"null"}, {"null"}, {"null"}}},
      {"file, handle, inherited",
       ChildStream::Inherit(),
       ChildStream::File(out, O_WRONLY | O_CREAT | O_TRUNC),
       ChildStream::Descriptor(err_fd.get()),
       true,
       true,
       {{"file", input_}, {"file", out}, {"file", err}}},
      // Two streams from one handle are two handles of the child's, each inherited.
      {"both outputs from the caller's input",
       {},
       ChildStream::Descriptor(kStandardInput),
       ChildStream::Descriptor(kStandardInput),
       true,
       true,
       {{"null"}, {"file", input_}, {"file", input_}}},
      {"a pipe",
       {},
       ChildStream::Descriptor(pipe->write.get()),
       {},
       true,
       true,
       {{"null"}, {"pipe"}, {"null"}}},
      // Windows has neither: the handle list and the signals stay as they are.
      {"other descriptors and signal state asked to be kept",
       {},
       {},
       {},
       false,
       false,
       {{"null"}, {"null"}, {"null"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.stdin_stream = c.in;
    options.stdout_stream = c.out;
    options.stderr_stream = c.err;
    options.close_other_descriptors = c.close_others;
    options.default_signals = c.default_signals;
    const std::string report = RunReport(c.name, options);
    const char* const streams[] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Is(Field(report, streams[i]), c.want[i].kind, c.want[i].path)) << streams[i];
    }
    EXPECT_EQ(InheritableHandles(report), (std::vector<std::string>{"stderr", "stdin", "stdout"}))
        << report;
    EXPECT_NE(Field(report, "console"), "window") << report;
  }
  {
    SCOPED_TRACE("inherited where the caller has none");
    HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
    SpawnOptions options;
    options.stderr_stream = ChildStream::Inherit();
    const std::string report = RunReport("no standard error", options);
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    EXPECT_EQ(Field(report, "stderr"), "null") << report;
    EXPECT_EQ(InheritableHandles(report), (std::vector<std::string>{"stderr", "stdin", "stdout"}));
  }
  pipe->write.reset();
  EXPECT_NE(
      ReadUntil(pipe->read.get(), Clock::now() + std::chrono::seconds(30), 4096).find("stdout"),
      std::string::npos);
  EXPECT_NE(ReadWhole(out).find("stdout"), std::string::npos);
  EXPECT_NE(ReadWhole(err).find("stderr"), std::string::npos);
}

TEST_F(SpawnWindowsTest, AGroupOfItsOwnIsAJobThatDiesWithItsLastHandle) {
  BOOL caller_in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &caller_in_job));
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "caller's group");
    SpawnOptions options;
    options.new_process_group = own;
    const std::string job = Field(RunReport(own ? "own" : "caller", options), "job");
    if (!own) {
      // A caller in a job (a test runner's, say) has its children in it too.
      if (!caller_in_job) {
        EXPECT_EQ(job, "none");
      }
    } else if (testing::UnderWine()) {
      EXPECT_NE(job, "none") << "wine tells no job's limits";
    } else {
      EXPECT_EQ(job, "kill-on-close");
    }
  }
}

TEST_F(SpawnWindowsTest, ArgumentsArriveAsGiven) {
  // The program's name with a space, in quotes of its own.
  const std::string program = dir_ / "with space/fake core.exe";
  fs::create_directories(dir_ / "with space");
  fs::copy_file(testing::FakeCorePath(), program);
  SpawnOptions options;
  options.path = program;
  options.argv = {program,
                  "-c",
                  "quoting",
                  "",
                  "plain",
                  "two words",
                  "tab\there",
                  "quote\"inside",
                  "\"",
                  "\"\"",
                  "back\\slash",
                  "trailing\\",
                  "trailing space \\",
                  "\\\\server\\share\\",
                  "slashes before a quote\\\\\\\"",
                  "\\\"",
                  "caf\xc3\xa9 \xe2\x9c\x93",
                  "-last"};
  const std::string report = RunReport("quoting", options);
  EXPECT_EQ(Fields(report, "arg"), options.argv) << report;
}

TEST_F(SpawnWindowsTest, TheWorkingFolderIsTheOneAskedOrTheCallers) {
  const std::string work = dir_ / "work";
  fs::create_directories(work);
  SpawnOptions options;
  options.working_dir = work;
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(Field(RunReport("asked", options), "cwd"), work, ec));
  EXPECT_TRUE(fs::equivalent(Field(RunReport("callers", {}), "cwd"), fs::current_path(), ec));
}

TEST_F(SpawnWindowsTest, FailuresNameTheProgramAndLeaveNoHandleBehind) {
  const std::string text = dir_ / "text.exe";
  testing::WriteWhole(text, "not a program\n");
  // Wine answers ERROR_INVALID_HANDLE for a folder, Windows ERROR_ACCESS_DENIED.
  const char* const folder = testing::UnderWine() ? "Bad file descriptor" : "Permission denied";
  struct Case {
    std::string path;
    std::string argv0;
    ChildStream out;
    const char* reason;
  } cases[] = {
      {dir_ / "missing.exe", "", {}, "No such file or directory"},
      {dir_.path(), "", {}, folder},
      {text, "", {}, "Exec format error"},
      {testing::FakeCorePath(), "", ChildStream::File(dir_ / "no/such/folder", O_WRONLY | O_CREAT),
       "No such file or directory"},
      {testing::FakeCorePath(), "", ChildStream::Descriptor(kNoHandle), "Bad file descriptor"},
      // The program's name is read up to its closing quote: none may be within.
      {testing::FakeCorePath(), "fake\"core", {}, "Invalid argument"},
  };
  DWORD handles_before = 0, handles_after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_before));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SpawnOptions options;
    options.path = c.path;
    options.argv = {c.argv0.empty() ? c.path : c.argv0};
    options.stdout_stream = c.out;
    options.new_process_group = true;
    Result<ProcessId> pid = Spawn(options);
    ASSERT_FALSE(pid) << "started pid " << *pid;
    EXPECT_EQ(pid.error().text, "CreateProcess " + c.path + ": " + c.reason);
  }
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
  EXPECT_EQ(handles_after, handles_before);
}

}  // namespace
}  // namespace platform
