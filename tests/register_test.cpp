// wexo-register writing manifests: folder layouts on both platforms, manifest bytes, which
// browsers it finds, what it refuses, and dry runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/register/installer.h"
#include "tests/register_fixture.h"
#include "tests/toolkit/programs.h"

namespace register_test {
namespace {

constexpr char kId1[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char kId2[] = "ponmlkjihgfedcbaponmlkjihgfedcba";
// Every browser's manifest folder: Linux's under the configuration folder (Firefox's is under
// the home folder), macOS's under ~/Library/Application Support.
const char* const kLinuxChromeFamily[] = {"google-chrome",
                                          "google-chrome-beta",
                                          "google-chrome-unstable",
                                          "google-chrome-for-testing",
                                          "chromium",
                                          "microsoft-edge",
                                          "BraveSoftware/Brave-Browser",
                                          "BraveSoftware/Brave-Browser-Beta",
                                          "BraveSoftware/Brave-Browser-Nightly",
                                          "vivaldi"};
const char* const kMacAll[] = {"Google/Chrome",
                               "Google/Chrome Beta",
                               "Google/Chrome Canary",
                               "Google/Chrome for Testing",
                               "Chromium",
                               "Microsoft Edge",
                               "Microsoft Edge Beta",
                               "Microsoft Edge Dev",
                               "Microsoft Edge Canary",
                               "BraveSoftware/Brave-Browser",
                               "Vivaldi",
                               "Mozilla"};

TEST_F(RegisterTest, FolderLayouts) {
  const std::string mac = "home dir/Library/Application Support/";
  struct Case {
    const char* name;
    const char* platform;
    const char* xdg;  // XDG_CONFIG_HOME: "" unset, "@" root/xdg, else as it is
    std::vector<std::string> browsers;
    std::vector<std::string> folders;  // relative to root_
  } cases[] = {
      {"linux", "linux", "", {"all"}, {}},
      {"linux with XDG_CONFIG_HOME", "linux", "@", {"all"}, {}},
      {"linux, relative XDG_CONFIG_HOME ignored",
       "linux",
       "cfg",
       {"chrome"},
       {"home dir/.config/google-chrome/NativeMessagingHosts"}},
      {"linux, repeats",
       "linux",
       "",
       {"firefox", "chromium", "firefox"},
       {"home dir/.mozilla/native-messaging-hosts",
        "home dir/.config/chromium/NativeMessagingHosts"}},
      {"macos", "macos", "@", {"all"}, {}},
      {"channels",
       "linux",
       "",
       {"chrome-dev", "brave-nightly", "chrome-for-testing"},
       {"home dir/.config/google-chrome-unstable/NativeMessagingHosts",
        "home dir/.config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts",
        "home dir/.config/google-chrome-for-testing/NativeMessagingHosts"}},
      {"macos channels",
       "macos",
       "",
       {"chrome-canary", "edge-dev"},
       {mac + "Google/Chrome Canary/NativeMessagingHosts",
        mac + "Microsoft Edge Dev/NativeMessagingHosts"}},
      {"macos brave writes Chrome's folder too",
       "macos",
       "",
       {"brave"},
       {mac + "BraveSoftware/Brave-Browser/NativeMessagingHosts",
        mac + "Google/Chrome/NativeMessagingHosts"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(root_ / "xdg");
    toolkit::MakeDirs(home_);
    xdg_.reset();
    if (std::string(c.xdg) == "@") xdg_ = root_ / "xdg";
    if (std::string(c.xdg) != "" && std::string(c.xdg) != "@") xdg_ = c.xdg;
    if (c.folders.empty() && std::string(c.platform) == "linux") {
      std::string config = xdg_ ? "xdg/" : "home dir/.config/";
      for (const char* f : kLinuxChromeFamily) {
        c.folders.push_back(config + f + "/NativeMessagingHosts");
      }
      c.folders.push_back("home dir/.mozilla/native-messaging-hosts");
    }
    if (c.folders.empty()) {
      for (const char* f : kMacAll) c.folders.push_back(mac + f + "/NativeMessagingHosts");
    }
    std::vector<std::string> args = {"--platform", c.platform};
    for (const std::string& b : c.browsers) args.insert(args.end(), {"--browser", b});
    std::set<std::string> before = Listing();
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> expected_files = {Rel(HostCopy())};
    std::set<std::string> expected_out = {"installed " + HostCopy()};
    for (const std::string& f : c.folders) {
      expected_files.insert(f + "/com.wexo.host.json");
      expected_out.insert("wrote " + (root_ / f) + "/com.wexo.host.json");
    }
    EXPECT_EQ(NewFiles(before, Listing()), expected_files);
    EXPECT_EQ(Lines(r.out), expected_out);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "installed " + HostCopy());
  }
}

TEST_F(RegisterTest, ManifestsByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string chrome, firefox;  // with @ for the installed host's path
  } cases[] = {
      {"defaults",
       {},
       "{\n  \"name\": \"com.wexo.host\",\n  \"description\": \"Wexo native messaging host\",\n"
       "  \"path\": \"@\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n"
       "    \"chrome-extension://" +
           std::string(registration::kDefaultExtensionId) + "/\"\n  ]\n}\n",
       "{\n  \"name\": \"com.wexo.host\",\n  \"description\": \"Wexo native messaging host\",\n"
       "  \"path\": \"@\",\n  \"type\": \"stdio\",\n  \"allowed_extensions\": [\n"
       "    \"wexo@wexo.app\"\n  ]\n}\n"},
      {"every option",
       {"--name", "org.example_1.host", "--description", "Proxy \"helper\"\\ é", "--extension-id",
        kId1, "--extension-id", std::string("chrome-extension://") + kId2 + "/", "--firefox-id",
        "a@b.c", "--firefox-id", "{01234567-89ab-cdef-0123-456789abcdef}"},
       "{\n  \"name\": \"org.example_1.host\",\n  \"description\": \"Proxy \\\"helper\\\"\\\\ "
       "é\",\n"
       "  \"path\": \"@\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n"
       "    \"chrome-extension://" +
           std::string(kId1) +
           "/\",\n"
           "    \"chrome-extension://" +
           std::string(kId2) + "/\"\n  ]\n}\n",
       "{\n  \"name\": \"org.example_1.host\",\n  \"description\": \"Proxy \\\"helper\\\"\\\\ "
       "é\",\n"
       "  \"path\": \"@\",\n  \"type\": \"stdio\",\n  \"allowed_extensions\": [\n"
       "    \"a@b.c\",\n    \"{01234567-89ab-cdef-0123-456789abcdef}\"\n  ]\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--platform", "linux",     "--browser",
                                     "edge",       "--browser", "firefox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = c.args.empty() ? "com.wexo.host" : "org.example_1.host";
    std::string chrome_dir = home_ + "/.config/microsoft-edge/NativeMessagingHosts";
    std::string firefox_dir = home_ + "/.mozilla/native-messaging-hosts";
    auto with_path = [&](std::string text) { return text.replace(text.find('@'), 1, HostCopy()); };
    EXPECT_EQ(toolkit::ReadFile(chrome_dir + "/" + name + ".json"), with_path(c.chrome));
    EXPECT_EQ(toolkit::ReadFile(firefox_dir + "/" + name + ".json"), with_path(c.firefox));
    EXPECT_EQ(toolkit::FileMode(chrome_dir + "/" + name + ".json"), 0644u);
    EXPECT_EQ(toolkit::FileMode(firefox_dir), 0755u);
  }
  // The host installed by default is the one beside wexo-register.
  EXPECT_EQ(toolkit::ReadFile(HostCopy()), toolkit::ReadFile(toolkit::HostPath()));
  EXPECT_EQ(toolkit::FileMode(HostCopy()), 0755u);
  EXPECT_EQ(toolkit::FileMode(Install() + "/bin"), 0755u);
}

TEST_F(RegisterTest, FindsInstalledBrowsers) {
  struct Case {
    const char* name;
    const char* platform;
    std::vector<std::string> setup;  // "dir:<under home>", "sys:<under root_/sys>", "exe:<on PATH>"
    std::vector<std::string> args;
    int status;
    std::vector<std::string> written;  // manifest folders under home
    std::vector<std::string> err;      // parts of standard error
  } cases[] = {
      {"config folder with data",
       "linux",
       {"dir:.config/chromium/Default"},
       {},
       0,
       {".config/chromium/NativeMessagingHosts"},
       {}},
      {"firefox-esr on PATH",
       "linux",
       {"exe:firefox-esr"},
       {},
       0,
       {".mozilla/native-messaging-hosts"},
       {}},
      {"chrome on PATH and vivaldi data",
       "linux",
       {"exe:google-chrome-stable", "dir:.config/vivaldi/x"},
       {},
       0,
       {".config/google-chrome/NativeMessagingHosts", ".config/vivaldi/NativeMessagingHosts"},
       {}},
      {"a folder holding only the manifest folder",
       "linux",
       {"dir:.config/vivaldi/NativeMessagingHosts"},
       {},
       1,
       {},
       {"found no supported browser"}},
      {"nothing", "linux", {}, {}, 1, {}, {"found no supported browser", "--browser"}},
      {"Flatpak only",
       "linux",
       {"dir:.var/app/org.chromium.Chromium"},
       {},
       1,
       {},
       {"Chromium (Flatpak " + home_ + "/.var/app/org.chromium.Chromium)",
        "only browsers found are Flatpak or Snap builds", "cannot start native messaging hosts"}},
      {"Snap only",
       "linux",
       {"dir:snap/brave"},
       {},
       1,
       {},
       {"Brave (Snap " + home_ + "/snap/brave)", "only browsers found are Flatpak or Snap builds"}},
      {"Flatpak beside a regular Firefox",
       "linux",
       {"dir:.var/app/com.google.Chrome", "exe:firefox"},
       {},
       0,
       {".mozilla/native-messaging-hosts"},
       {"Google Chrome (Flatpak", "skipped"}},
      {"named browser found only as Flatpak",
       "linux",
       {"dir:.var/app/org.chromium.Chromium"},
       {"--browser", "chromium"},
       0,
       {".config/chromium/NativeMessagingHosts"},
       {"only as Flatpak", "writing its manifest anyway"}},
      {"named browsers are written whatever is found",
       "linux",
       {"dir:.config/chromium/Default"},
       {"--browser", "vivaldi"},
       0,
       {".config/vivaldi/NativeMessagingHosts"},
       {}},
      {"macos Firefox profiles",
       "macos",
       {"dir:Library/Application Support/Firefox/Profiles"},
       {},
       0,
       {"Library/Application Support/Mozilla/NativeMessagingHosts"},
       {}},
      {"macos Edge data",
       "macos",
       {"dir:Library/Application Support/Microsoft Edge/Default"},
       {},
       0,
       {"Library/Application Support/Microsoft Edge/NativeMessagingHosts"},
       {}},
      {"macos applications",
       "macos",
       {"sys:Applications/Google Chrome.app", "dir:Applications/Vivaldi.app"},
       {},
       0,
       {"Library/Application Support/Google/Chrome/NativeMessagingHosts",
        "Library/Application Support/Vivaldi/NativeMessagingHosts"},
       {}},
      {"machine-wide Snap and Flatpak",
       "linux",
       {"sys:snap/bin/chromium", "sys:var/lib/flatpak/app/com.microsoft.Edge"},
       {},
       1,
       {},
       {"Chromium (Snap " + (root_ / "sys/snap/bin/chromium") + ")",
        "Microsoft Edge (Flatpak " + (root_ / "sys/var/lib/flatpak/app/com.microsoft.Edge") + ")"}},
      {"linux folders do not count on macos",
       "macos",
       {"dir:.config/chromium/Default"},
       {},
       1,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(path_dir_);
    fs::remove_all(root_ / "sys");
    toolkit::MakeDirs(home_);
    toolkit::MakeDirs(path_dir_);
    for (const std::string& s : c.setup) {
      if (s.starts_with("dir:")) toolkit::MakeDirs(home_ + "/" + s.substr(4));
      if (s.starts_with("sys:")) toolkit::MakeDirs(root_ / "sys/" + s.substr(4));
      if (s.starts_with("exe:")) Script(path_dir_ + "/" + s.substr(4), "exit 0");
    }
    std::set<std::string> before = Listing();
    std::vector<std::string> args = {"--platform", c.platform};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    if (c.err.empty() && c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
    std::set<std::string> expected;
    for (const std::string& w : c.written)
      expected.insert(Rel(home_ + "/" + w + "/com.wexo.host.json"));
    if (c.status == 0) expected.insert(Rel(HostCopy()));
    EXPECT_EQ(NewFiles(before, Listing()), expected);
    if (c.status != 0) {
      EXPECT_EQ(Listing(), before);
    }
  }
}

TEST_F(RegisterTest, RefusesWhatBrowsersWouldIgnore) {
  std::string plain = root_ / "plain";
  toolkit::WriteFile(plain, "not a program", 0644);
  std::string bad_core = root_ / "bad-core";
  Script(bad_core, "exit 1");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--name", "Com.wexo.host"}, "may hold only"},
      {{"--name", "com-wexo"}, "may hold only"},
      {{"--name", "../evil"}, "may hold only"},
      {{"--name", ""}, "empty"},
      {{"--name", ".com.wexo"}, "leading, trailing or doubled dot"},
      {{"--name", "com.wexo."}, "leading, trailing or doubled dot"},
      {{"--name", "com..wexo"}, "leading, trailing or doubled dot"},
      {{"--extension-id", "abcdefghijklmnopabcdefghijklmno"}, "not 32 letters a-p"},
      {{"--extension-id", "abcdefghijklmnopabcdefghijklmnoq"}, "not 32 letters a-p"},
      {{"--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, "not 32 letters a-p"},
      {{"--extension-id", kId1, "--extension-id", "chrome-extension://*/"}, "wildcards"},
      {{"--extension-id", "*"}, "wildcards"},
      {{"--extension-id", std::string("moz-extension://") + kId1 + "/"}, "not 32 letters a-p"},
      {{"--firefox-id", ""}, "neither {GUID} nor name@domain"},
      {{"--firefox-id", "wexo"}, "neither {GUID} nor name@domain"},
      {{"--firefox-id", "a@b", "--firefox-id", "*@b"}, "neither {GUID} nor name@domain"},
      {{"--description", ""}, "description is empty"},
      {{"--description", "\xff"}, "not valid UTF-8"},
      {{"--host", "wexo-host"}, "not an absolute path"},
      {{"--host", plain}, "not an executable file"},
      {{"--host", root_.path()}, "not an executable file"},
      {{"--host", root_ / "missing"}, "not an executable file"},
      {{"--browser", "safari"}, "unknown browser \"safari\""},
      {{"--core", bad_core}, "does not run as a proxy core"},
      {{"--core", "/usr/bin/true"}, "could not confirm that /usr/bin/true is a proxy core"},
      {{"--core", root_ / "missing"}, "is not an executable file"},
      {{"--core", plain, "--copy-core"}, "is not an executable file"},
      {{"--core", root_ / "home dir/Library/Application Support/Wexo/bin/xray"},
       "installed core itself"},
      {{"--copy-core"}, "--copy-core needs --core"},
      {{"--core", toolkit::RealCorePath(), "--uninstall"}, "--core goes with installing"},
      {{"--list", "--uninstall"}, "exclude each other"},
      {{"--platform", "windows"}, "unknown platform"},
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"extra"}, "unknown argument \"extra\""},
      {{"--name"}, "wrong use of --name"},
      {{"--dry-run=yes"}, "wrong use of --dry-run"},
      {{"--uninstall", "--name", "a..b"}, "doubled dot"},
      {{"--list", "--browser", "opera"}, "unknown browser"},
      {{"--browser", "chrome-canary"},
       "Google Chrome Canary has no manifest folder we could confirm on Linux"},
      {{"--browser", "edge-beta"}, "--target-dir DIR --flavor chrome"},
      {{"--target-dir", "relative", "--flavor", "chrome"}, "needs an absolute folder"},
      {{"--target-dir", "/somewhere"}, "--target-dir needs --flavor"},
      {{"--flavor", "firefox"}, "--flavor goes with --target-dir"},
      {{"--target-dir", "/somewhere", "--flavor", "safari"}, "unknown flavor \"safari\""},
      {{"--json"}, "--json goes with --doctor"},
      {{"--doctor", "--list"}, "exclude each other"},
      {{"--doctor", "--core", "/usr/bin/true"}, "--core goes with installing"},
  };
  std::set<std::string> before = Listing();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--platform", "linux", "--browser", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("wexo-register: ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Listing(), before);
  }
}

// The options' table drives the help: its columns, its wrapped lines, the default id and the
// browsers of the platform, byte for byte.
TEST_F(RegisterTest, HelpListsEveryOptionInItsColumn) {
  RunResult r = Run({"--platform", "linux", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"(Usage: wexo-register [OPTION]...
Installs wexo-host under ~/Library/Application Support/Wexo/bin and registers it as a native
messaging host with this user's browsers.

  --browser NAME      a browser (--help lists them) or all; repeatable; by default every
                      browser that seems installed
  --target-dir DIR    also (or, without --browser, only) the manifest folder DIR, for a
                      browser not listed; needs --flavor
  --flavor FLAVOR     the manifest form the browser of --target-dir reads: chrome
                      (allowed_origins) or firefox (allowed_extensions)
  --host PATH         the wexo-host executable to install (default: the one beside this program)
  --name NAME         host name (default com.wexo.host)
  --description TEXT  the manifests' description
  --extension-id ID   Chrome-family extension id or its chrome-extension://ID/ origin;
                      repeatable; without it, the test extension's id is registered
                      (tests/browser/extension): fcobmboopjnbplechnhddmgeadpfjdje
  --firefox-id ID     Firefox add-on id; repeatable (default wexo@wexo.app)
  --core PATH         link this proxy core as bin/xray, once its -version names Xray
                      or V2Ray
  --copy-core         copy the core given with --core instead of linking to it
  --dry-run           print what would be written (paths and contents), write nothing
  --uninstall         remove the manifests and the installed host (never the core,
                      configurations or logs)
  --list              show which browsers are registered and whether the core runs
  --doctor            check every browser found: its manifest, a start of the host the way
                      the browser starts it, the core, and the ends of the logs
  --json              with --doctor: the report as JSON
  --version           show the version
  --help              show this text

Exit status: 0 done, 1 failed or nothing found (--doctor: a check failed), 2 refused
(nothing written).

Browsers: chrome, chrome-beta, chrome-dev, chrome-for-testing, chromium, edge, brave, brave-beta, brave-nightly, vivaldi, firefox, all
)");
}

TEST_F(RegisterTest, DryRunShowsExactlyWhatARunWrites) {
  xdg_ = root_ / "xdg";
  std::vector<std::string> args = {"--platform", "linux",     "--browser",
                                   "brave",      "--browser", "firefox"};
  std::set<std::string> before = Listing();
  args.push_back("--dry-run");
  RunResult dry = Run(args);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Listing(), before);
  args.pop_back();
  ASSERT_EQ(Run(args).status, 0);
  std::string brave =
      root_ / "xdg/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.wexo.host.json";
  std::string firefox = home_ + "/.mozilla/native-messaging-hosts/com.wexo.host.json";
  EXPECT_EQ(dry.out, "would install " + HostCopy() + " (copy of " + toolkit::HostPath() + ")\n" +
                         "would write " + brave + ":\n" + toolkit::ReadFile(brave) +
                         "would write " + firefox + ":\n" + toolkit::ReadFile(firefox));

  std::set<std::string> installed = Listing();
  RunResult dry_remove = Run({"--platform", "linux", "--uninstall", "--dry-run"});
  ASSERT_EQ(dry_remove.status, 0) << dry_remove.err;
  EXPECT_EQ(dry_remove.out, "would remove " + brave + "\nwould remove " + firefox +
                                "\nwould remove " + HostCopy() + "\n");
  EXPECT_EQ(Listing(), installed);
}

}  // namespace
}  // namespace register_test
