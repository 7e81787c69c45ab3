// The Windows host with the fake core (tests/programs/fake_core.cpp) as bin\xray.exe, which
// FAKE_CORE_MODE steers: how a core that fails is reported, what a core inherits, and that STOP
// ends whatever the core started.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/toolkit/programs.h"
#include "tests/windows/driver.h"

namespace windows_e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process `pid` still runs.
bool Runs(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

class WindowsFakeCoreTest : public WindowsHostTest {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(InstallDir()) / "bin");
    fs::copy_file(toolkit::TestProgram("fake_core"), fs::path(InstallDir()) / "bin" / "xray.exe");
  }
  // The fake core's report of the long-lived core, written as it started.
  std::string RunCoreReport() const { return ReadWhole(reports_ / "config_run.json.report"); }

  ScratchDir reports_;
  toolkit::ScopedEnv report_env_{"FAKE_CORE_REPORT", reports_.str()};
};

TEST_F(WindowsFakeCoreTest, StartSaysHowTheCoreEnded) {
  struct Case {
    const char* mode;
    const char* error;
  } const cases[] = {
      {"exit:3", "failed to start xray: core exited with status 3"},
      {"exit:0", "failed to start xray: core exited with status 0"},
      {"exit:0xC0000005", "failed to start xray: core killed by Access violation (0xC0000005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    toolkit::ScopedEnv mode("FAKE_CORE_MODE", c.mode);
    Host host;
    host.SendFrame(Request("1", "START", RedirectOutbound(1)));
    const messaging::Message reply = Decode(host.ReadFrame());
    EXPECT_EQ(reply.Status, "error");
    EXPECT_EQ(reply.Error, c.error) << DiagnosticLog();
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
}

// The core gets its three standard handles and nothing else of the host's, no console window,
// and a job that ends it when the host's last handle to the job goes.
TEST_F(WindowsFakeCoreTest, TheCoreInheritsOnlyItsStandardHandles) {
  Host host;
  host.SendFrame(Request("1", "START", RedirectOutbound(1)));
  const messaging::Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  const std::string report = RunCoreReport();
  EXPECT_NE(report.find("stdin=null\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(" other\n"), std::string::npos) << "a handle of the host's leaked:\n"
                                                        << report;
  EXPECT_EQ(report.find("console=window\n"), std::string::npos) << report;
  if (!toolkit::UnderWine()) {  // wine does not report a job's limits
    EXPECT_NE(report.find("job=kill-on-close\n"), std::string::npos) << report;
  }
  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

// A core that started a process of its own: STOP ends that one too.
TEST_F(WindowsFakeCoreTest, StopEndsWhatTheCoreStarted) {
  toolkit::ScopedEnv mode("FAKE_CORE_MODE", "fork");
  Host host;
  host.SendFrame(Request("1", "START", RedirectOutbound(1)));
  const messaging::Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  const std::string named = ReadWhole(reports_ / "config_run.json.grandchild");
  ASSERT_FALSE(named.empty()) << DiagnosticLog();
  const unsigned long grandchild = std::stoul(named);
  EXPECT_TRUE(Runs(grandchild));
  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  const Clock::time_point deadline = Clock::now() + kPromptly;
  while (Runs(grandchild) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(Runs(grandchild)) << "the core's own child outlived STOP";
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace windows_e2e
