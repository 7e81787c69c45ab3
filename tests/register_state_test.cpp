// wexo-register after an install: --uninstall puts the home folder back, --list tells what is
// registered, --core puts a proxy core in place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/register/core_check.h"
#include "tests/register_fixture.h"
#include "tests/toolkit/programs.h"

namespace register_test {
namespace {

// What wexo-register shows in brackets after the real core: the first line of its version.
std::string CoreVersion() {
  Result<std::string> version =
      registration::CheckCore(toolkit::RealCorePath(), std::chrono::milliseconds(5000));
  return version ? *version : "(the core does not run: " + version.error().text + ")";
}

TEST_F(RegisterTest, UninstallPutsTheHomeFolderBack) {
  struct Case {
    const char* name;
    const char* platform;
    bool xdg;                           // XDG_CONFIG_HOME at root_/xdg, which exists
    std::vector<std::string> existing;  // folders under home there before
    std::vector<std::string> args;
  } cases[] = {
      {"linux, fresh home", "linux", false, {}, {"--browser", "all"}},
      {"macos, fresh home", "macos", false, {}, {"--browser", "all"}},
      {"browsers found by their folders",
       "linux",
       false,
       {".config/chromium/Default", ".mozilla/firefox"},
       {}},
      {"XDG_CONFIG_HOME outside home", "linux", true, {}, {"--browser", "all"}},
      {"macos, Application Support in use",
       "macos",
       false,
       {"Library/Application Support/Google/Chrome/Default", "Library/Preferences"},
       {}},
      {"another host name",
       "linux",
       false,
       {},
       {"--browser", "edge", "--name", "org.example.other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(root_ / "xdg");
    toolkit::MakeDirs(home_);
    xdg_.reset();
    if (c.xdg) {
      xdg_ = root_ / "xdg";
      toolkit::MakeDirs(*xdg_);
    }
    for (const std::string& dir : c.existing) toolkit::MakeDirs(home_ + "/" + dir);
    std::set<std::string> before = Listing();
    std::vector<std::string> args = {"--platform", c.platform};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult installed = Run(args);
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_NE(Listing(), before);

    args.push_back("--uninstall");
    RunResult removed = Run(args);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(Listing(), before);
    // Every file written is named as removed.
    for (const std::string& line : Lines(installed.out)) {
      std::string path = line.substr(line.find(' ') + 1);
      EXPECT_TRUE(Lines(removed.out).count("removed " + path)) << path << "\n" << removed.out;
    }
    RunResult again = Run(args);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out,
              "nothing to remove for " +
                  std::string(c.args.size() > 2 ? "org.example.other" : "com.wexo.host") + "\n");
  }
}

TEST_F(RegisterTest, UninstallLeavesWhatIsNotOurs) {
  std::string core = root_ / "core";
  Script(core, "echo 'Xray 1.2.3'");
  ASSERT_EQ(
      Run({"--platform", "linux", "--browser", "chromium", "--browser", "firefox", "--core", core})
          .status,
      0);
  std::string edge = home_ + "/.config/microsoft-edge/NativeMessagingHosts/com.wexo.host.json";
  std::string vivaldi = home_ + "/.config/vivaldi/NativeMessagingHosts/com.wexo.host.json";
  std::string other_name = home_ + "/.mozilla/native-messaging-hosts/org.example.json";
  std::string log = Install() + "/config/wexo.log";
  toolkit::MakeDirs(fs::path(edge).parent_path());
  toolkit::MakeDirs(fs::path(vivaldi).parent_path());
  toolkit::MakeDirs(fs::path(log).parent_path());
  toolkit::WriteFile(edge, R"({"name":"com.wexo.host","path":"/opt/other/host"})");
  toolkit::WriteFile(vivaldi, "not JSON");
  toolkit::WriteFile(log, "log");

  // Firefox alone: the host stays while Chromium's manifest names it.
  RunResult partial = Run({"--platform", "linux", "--uninstall", "--browser", "firefox"});
  EXPECT_EQ(partial.status, 0) << partial.err;
  std::string chromium = home_ + "/.config/chromium/NativeMessagingHosts/com.wexo.host.json";
  EXPECT_EQ(partial.out, "removed " + home_ +
                             "/.mozilla/native-messaging-hosts/com.wexo.host.json\n"
                             "removed empty folder " +
                             home_ +
                             "/.mozilla/native-messaging-hosts\n"
                             "removed empty folder " +
                             home_ +
                             "/.mozilla\n"
                             "kept " +
                             HostCopy() + ": " + chromium + " still names it\n");

  // A manifest under another name that names our host keeps it too.
  toolkit::MakeDirs(fs::path(other_name).parent_path());
  toolkit::WriteFile(other_name, toolkit::ReadFile(chromium));
  RunResult all = Run({"--platform", "linux", "--uninstall"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.err.find("left " + edge + ": it names another host, /opt/other/host"),
            std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("left " + vivaldi + ": " + vivaldi + ": not a JSON object"),
            std::string::npos)
      << all.err;
  EXPECT_TRUE(Lines(all.out).count("removed " + chromium));
  EXPECT_TRUE(Lines(all.out).count("kept " + HostCopy() + ": " + other_name + " still names it"))
      << all.out;
  for (const std::string& kept : {edge, vivaldi, other_name, log, Core(), HostCopy()}) {
    EXPECT_TRUE(toolkit::FileExists(kept)) << kept;
  }

  fs::remove(other_name);
  RunResult last = Run({"--platform", "linux", "--uninstall"});
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(Lines(last.out).count("removed " + HostCopy())) << last.out;
  EXPECT_FALSE(toolkit::FileExists(HostCopy()));
  EXPECT_TRUE(toolkit::FileExists(Core())) << "the core is never removed";
  EXPECT_TRUE(toolkit::FileExists(log));
}

TEST_F(RegisterTest, ListShowsBrowsersHostAndCore) {
  ASSERT_EQ(Run({"--platform", "linux", "--browser", "chromium", "--browser", "firefox"}).status,
            0);
  std::string chromium = home_ + "/.config/chromium/NativeMessagingHosts/com.wexo.host.json";
  std::string firefox = home_ + "/.mozilla/native-messaging-hosts/com.wexo.host.json";
  std::string edge = home_ + "/.config/microsoft-edge/NativeMessagingHosts/com.wexo.host.json";
  std::string brave =
      home_ + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.wexo.host.json";
  toolkit::MakeDirs(fs::path(edge).parent_path());
  toolkit::MakeDirs(fs::path(brave).parent_path());
  toolkit::WriteFile(edge, R"({"path":"/nowhere/host"})");
  toolkit::WriteFile(brave, "[]");
  auto label = [](std::string key) {
    key.resize(20, ' ');
    return key;
  };
  std::string browsers;
  for (const char* key : {"chrome", "chrome-beta", "chrome-dev", "chrome-for-testing"}) {
    browsers += label(key) + "not registered\n";
  }
  browsers += label("chromium") + "registered: " + chromium + " -> " + HostCopy() + "\n" +
              label("edge") + "not working: " + edge +
              " names /nowhere/host, which is missing or not executable\n" + label("brave") +
              "not working: " + brave + ": not a JSON object\n";
  for (const char* key : {"brave-beta", "brave-nightly", "vivaldi"}) {
    browsers += label(key) + "not registered\n";
  }
  browsers += label("firefox") + "registered: " + firefox + " -> " + HostCopy() + "\n" +
              label("host") + "installed: " + HostCopy() + "\n";

  std::string failing = root_ / "failing";
  Script(failing, "exit 1");
  struct Case {
    const char* name;
    std::string core;  // linked as bin/xray; empty: none
    std::string line;  // the core line, a prefix of it
  } cases[] = {
      {"no core", "", label("core") + "not installed: " + Core()},
      {"failing core", failing,
       label("core") + "not working: " + Core() +
           " does not run as a proxy core (-version: exit status 1, no output; version: exit "
           "status 1, no output)"},
      {"a program that is no core", "/usr/bin/true",
       label("core") + "not working: could not confirm that " + Core() + " is a proxy core"},
      {"real core", toolkit::RealCorePath(),
       label("core") + "installed: " + Core() + " (" + CoreVersion()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.core == toolkit::RealCorePath() && !toolkit::RealCoreAvailable()) continue;
    if (!c.core.empty()) {
      fs::remove(Core());
      fs::create_symlink(c.core, Core());
    }
    RunResult r = Run({"--platform", "linux", "--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(browsers)) << r.out;
    EXPECT_TRUE(r.out.substr(browsers.size()).starts_with(c.line)) << r.out;
  }

  fs::remove(HostCopy());
  RunResult gone =
      Run({"--platform", "linux", "--list", "--browser", "chromium", "--name", "com.wexo.host"});
  EXPECT_EQ(gone.out.substr(0, gone.out.find('\n', gone.out.find('\n') + 1)),
            label("chromium") + "not working: " + chromium + " names " + HostCopy() +
                ", which is missing or not executable\n" + label("host") +
                "not installed: " + HostCopy());
}

TEST_F(RegisterTest, CoreIsLinkedOrCopiedAfterItRuns) {
  if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
  const std::string core = toolkit::RealCorePath();
  std::vector<std::string> args = {"--platform", "linux", "--browser", "firefox", "--core", core};
  RunResult linked = Run(args);
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(Core()));
  EXPECT_EQ(fs::read_symlink(Core()), core);
  std::string last = linked.out.substr(linked.out.rfind('\n', linked.out.size() - 2) + 1);
  EXPECT_EQ(last, "linked " + Core() + " -> " + core + " (" + CoreVersion() + ")\n");

  args.push_back("--copy-core");
  RunResult copied = Run(args);
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_FALSE(fs::is_symlink(Core()));
  EXPECT_TRUE(toolkit::ReadFile(Core()) == toolkit::ReadFile(core));
  EXPECT_EQ(fs::status(Core()).permissions(), fs::perms(0755));
  EXPECT_NE(copied.out.find("copied " + core + " to " + Core() + " (" + CoreVersion() + ")\n"),
            std::string::npos)
      << copied.out;

  // A failing core refuses the whole run and leaves the installed one alone.
  std::string failing = root_ / "failing";
  Script(failing, "echo 'panic: no config' >&2; exit 23");
  std::set<std::string> before = Listing();
  RunResult refused = Run({"--platform", "linux", "--browser", "chromium", "--core", failing});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("-version: exit status 23: panic: no config"), std::string::npos)
      << refused.err;
  EXPECT_EQ(Listing(), before);
}

}  // namespace
}  // namespace register_test
