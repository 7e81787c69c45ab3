// The files the host writes, when something other than its own file stands at their paths, and
// what the core's log keeps of the user's browsing.

#include "tests/toolkit/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/core_fixture.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;

namespace fs = std::filesystem;

// Something at a path where the host expects its own file, and a file of someone else's that
// must stay as it is.
class OddFiles {
 public:
  struct Odd {
    const char* name;
    std::function<void(const std::string& path)> put;
  };

  explicit OddFiles(const TempDir& dir) : target_(dir / "someone-elses") {
    WriteFile(target_, "not ours", 0644);
  }
  std::vector<Odd> All() const {
    return {
        {"FIFO that nobody reads",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"link to another file", [this](const std::string& p) { fs::create_symlink(target_, p); }},
        {"dangling link", [this](const std::string& p) { fs::create_symlink(target_ + "2", p); }},
    };
  }
  void ExpectUntouched() const {
    EXPECT_EQ(ReadFile(target_), "not ours");
    EXPECT_EQ(FileMode(target_), 0644u);
    EXPECT_FALSE(FileExists(target_ + "2"));
  }

 private:
  std::string target_;
};

TEST(DiagnosticLogTest, LogThatIsNotOursGivesWayToStandardError) {
  TempDir home, tmp, scratch;
  OddFiles odd_files(scratch);
  const std::string log = tmp / "wexo_host_debug.log";
  for (const OddFiles::Odd& odd : odd_files.All()) {
    SCOPED_TRACE(odd.name);
    fs::remove(log);
    odd.put(log);
    HostOptions o;
    o.env = {{"HOME", home.path()}, {"TMPDIR", tmp.path()}};
    o.stderr_path = scratch / "stderr.txt";
    Host host(o);
    host.SendFrame(Request("1", "PING"));
    EXPECT_EQ(host.ReadFrame(), R"({"id":"1","cmd":"PING","status":"pong","data":"pong"})");
    host.CloseStdin();
    ASSERT_EQ(host.Wait(), 0);
    const std::string err = ReadFile(scratch / "stderr.txt");
    EXPECT_NE(err.find("=== HOST STARTED"), std::string::npos) << err;
    EXPECT_NE(err.find("Replying PONG\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log)));
    odd_files.ExpectUntouched();
  }
}

// In a shared /tmp another user may have made a log of that name first.
TEST(DiagnosticLogTest, AnotherUsersLogIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir home, tmp, scratch;
  const std::string log = tmp / "wexo_host_debug.log";
  WriteFile(log, "theirs", 0666);
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  HostOptions o;
  o.env = {{"HOME", home.path()}, {"TMPDIR", tmp.path()}};
  o.stderr_path = scratch / "stderr.txt";
  Host host(o);
  host.CloseStdin();
  ASSERT_EQ(host.Wait(), 0);
  EXPECT_EQ(ReadFile(log), "theirs");
  EXPECT_NE(ReadFile(scratch / "stderr.txt").find("=== HOST STARTED"), std::string::npos);
}

TEST_F(CoreTest, StartReplacesTheConfigurationAndSkipsALogThatIsNotOurs) {
  HttpServer site(200, "hello from the site");
  OddFiles odd_files(tmp_);
  const std::string config = install_ + "/config/config_run.json";
  const std::string log = install_ + "/config/wexo.log";
  MakeDirs(install_ + "/config");
  for (const OddFiles::Odd& odd : odd_files.All()) {
    SCOPED_TRACE(odd.name);
    for (const std::string& path : {config, log}) {
      fs::remove(path);
      odd.put(path);
    }
    Host host(Options());
    host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
    Message start = Decode(host.ReadFrame());
    ASSERT_EQ(start.Status, "ok") << start.Error;
    Result<std::string> page = SocksGet(start.Port, "wexo-e2e.test", "/");
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
    EXPECT_EQ(FileMode(config), 0600u);
    EXPECT_NE(ReadFile(config).find("\"port\": " + std::to_string(start.Port) + ","),
              std::string::npos);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log)));
    odd_files.ExpectUntouched();
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
}

// The core writes an access line when it accepts a connection, long before the page comes back
// through it; with the access log off there is none.
TEST_F(CoreTest, CoreLogKeepsNoBrowsingHistory) {
  HttpServer site(200, "hello from the site");
  Host host(Options());
  host.SendFrame(Request("1", "START", RedirectOutbound(site.port())));
  Message start = Decode(host.ReadFrame());
  ASSERT_EQ(start.Status, "ok") << start.Error;
  Result<std::string> page = SocksGet(start.Port, "visited-site.test", "/");
  ASSERT_TRUE(page) << page.error().text;
  host.SendFrame(Request("2", "STOP"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "ok");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);

  const std::string log = install_ + "/config/wexo.log";
  EXPECT_EQ(FileMode(log), 0600u);
  EXPECT_EQ(ReadFile(log).find("visited-site.test"), std::string::npos) << ReadFile(log);
}

// A home some 1,900 folders deep that does not exist yet: START on the main thread and TEST on a
// worker make every folder of it, with the 512 KiB stacks of macOS's threads. The core is missing,
// so both fail at the start of the core, after the configuration was written.
TEST(DeepHomeTest, FoldersAreMadeWithinASmallStack) {
#ifdef WEXO_SANITIZED
  GTEST_SKIP() << "sanitized frames are larger than those the limit is meant for";
#endif
  if (!FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  TempDir tmp;
  std::string home = tmp.path();
  while (home.size() < 3800) home += "/d";  // the longest paths stay below PATH_MAX
  const std::string install = InstallDirOf(home);
  HostOptions o;
  o.env = {{"HOME", home}, {"TMPDIR", tmp.path()}};
  o.wrapper = {"/usr/bin/prlimit", "--stack=524288"};
  Host host(o);
  host.SendFrame(Request("1", "START", "{}"));
  Message start = Decode(host.ReadFrame());
  EXPECT_EQ(start.Error, "failed to start xray: posix_spawn " + install +
                             "/bin/xray: " + "No such file or directory");
  EXPECT_TRUE(fs::is_regular_file(install + "/config/config_run.json"));
  host.SendFrame(Request("2", "TEST", "{}"));
  EXPECT_EQ(Decode(host.ReadFrame()).Error.rfind("failed to start xray: ", 0), 0u);
  host.SendFrame(Request("3", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "pong");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
