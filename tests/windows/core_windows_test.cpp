// START, a fetch through the proxy, TEST and STOP with a Windows proxy core (WEXO_TEST_CORE,
// built from Debian's sources by scripts/windows-core), and what a host that is killed leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/check/http_check.h"
#include "internal/platform/loopback.h"
#include "tests/toolkit/programs.h"
#include "tests/windows/driver.h"

namespace windows_e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether something accepts on 127.0.0.1:port now.
bool Accepts(int64_t port) {
  Result<bool> r = platform::LoopbackAccepts(port, milliseconds(500));
  return r && *r;
}

// Waits until nothing accepts on the port any more; false when something still does after
// `bound`.
bool ClosesWithin(int64_t port, milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  while (Accepts(port)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class WindowsCoreTest : public WindowsHostTest {
 protected:
  void SetUp() override {
    if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
    fs::create_directories(fs::path(InstallDir()) / "bin");
    fs::copy_file(toolkit::RealCorePath(), fs::path(InstallDir()) / "bin" / "xray.exe");
  }
};

TEST_F(WindowsCoreTest, StartFetchTestAndStop) {
  LoopbackSite site;
  Host host;
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  messaging::Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error << "\n" << DiagnosticLog();
  ASSERT_GT(start.Port, 0);

  Result<check::Response> fetched = check::Get("http://wexo-e2e.test/", start.Port);
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->status, 204);
  EXPECT_EQ(site.requests(), 1);

  host.SendFrame(Request("2", "TEST", RedirectOutbound(site.port())));
  messaging::Message test = Decode(host.ReadFrame());
  EXPECT_EQ(test.Status, "ok") << test.Error;
  EXPECT_EQ(site.requests(), 2);

  host.SendFrame(Request("3", "STOP"));
  EXPECT_EQ(host.ReadFrame(), R"({"id":"3","cmd":"STOP","status":"ok"})");
  EXPECT_FALSE(Accepts(start.Port));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  // Nothing of the host's is left in its configuration folder but what stays by design.
  for (const auto& entry : fs::directory_iterator(fs::path(InstallDir()) / "config")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("config_test_", 0) != 0) << name;
  }
}

// Firefox ends a host by ending its job, which gives it no chance to end its core: the core's job
// ends it when the host's last handle to it goes.
TEST_F(WindowsCoreTest, AKilledHostTakesItsCoreAlong) {
  LoopbackSite site;
  Host host;
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  messaging::Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  ASSERT_TRUE(Accepts(start.Port));
  host.Kill();
  EXPECT_TRUE(ClosesWithin(start.Port, kPromptly)) << "the core outlived its host";
}

// The next host removes what a killed one left: the configuration of its test core and its record.
TEST_F(WindowsCoreTest, TheNextHostClearsWhatAKilledOneLeft) {
  LoopbackSite silent(0);
  const fs::path config = fs::path(InstallDir()) / "config";
  auto test_configs = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(config)) {
      n += entry.path().filename().string().rfind("config_test_", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  {
    Host first;
    first.SendFrame(Request("1", "TEST", RedirectOutbound(silent.port())));
    const Clock::time_point deadline = Clock::now() + kReplyBound;
    while (silent.requests() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(silent.requests(), 1) << DiagnosticLog();
    ASSERT_EQ(test_configs(), 1);
    first.Kill();
  }
  Host second;
  second.SendFrame(Request("p", "PING"));
  EXPECT_EQ(Decode(second.ReadFrame()).Status, "pong");
  EXPECT_EQ(test_configs(), 0);
  second.CloseStdin();
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(fs::is_empty(config / "hosts")) << "a host's record is left";
}

}  // namespace
}  // namespace windows_e2e
