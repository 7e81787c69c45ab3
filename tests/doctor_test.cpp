// wexo-register --doctor against broken installations: the verdict for each, in the plain report
// and in JSON, the exit status, and how it starts a host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/reader.h"
#include "internal/register/installer.h"
#include "tests/register_fixture.h"
#include "tests/toolkit/files.h"

namespace register_test {
namespace {

constexpr char kOtherId[] = "ponmlkjihgfedcbaponmlkjihgfedcba";

// The report line of a finding: "  FAILED  manifest   <detail>".
std::string LineStart(const std::string& state, const std::string& check) {
  std::string s = state, c = check;
  s.resize(8, ' ');
  c.resize(11, ' ');
  return "  " + s + c;
}

// Whether `report` has a line for `state` and `check` whose detail contains `part`.
bool HasFinding(const std::string& report, const std::string& state, const std::string& check,
                const std::string& part) {
  for (const std::string& line : Lines(report)) {
    if (line.starts_with(LineStart(state, check)) && line.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The JSON report's string or literal member `key` of the object at `path` ("browsers/0"), read
// back with our reader: a member's raw value, strings without their quotes.
std::string JsonMember(const std::string& text, const std::vector<std::string>& path,
                       const std::string& key) {
  Result<json::Document> doc = json::Parse(text);
  if (!doc) return "(not JSON: " + doc.error().text + ")";
  size_t at = 0;
  auto member = [&](size_t obj, const std::string& name) -> size_t {
    if (doc->nodes[obj].type != json::Type::kObject) return 0;
    for (size_t i = obj + 1; i < doc->Next(obj); i = doc->Next(i + 1)) {
      if (doc->Str(doc->nodes[i]) == name) return i + 1;
    }
    return 0;
  };
  for (const std::string& step : path) {
    if (doc->nodes[at].type == json::Type::kArray) {
      size_t i = at + 1;
      for (int n = std::stoi(step); n > 0 && i < doc->Next(at); --n) i = doc->Next(i);
      at = i < doc->Next(at) ? i : 0;
    } else {
      at = member(at, step);
    }
    if (at == 0) return "(no " + step + ")";
  }
  size_t value = member(at, key);
  if (value == 0) return "(no " + key + ")";
  switch (doc->nodes[value].type) {
    case json::Type::kString:
      return std::string(doc->Str(doc->nodes[value]));
    case json::Type::kTrue:
      return "true";
    case json::Type::kFalse:
      return "false";
    default:
      return "(other)";
  }
}

class DoctorTest : public RegisterTest {
 protected:
  std::string Manifest(const std::string& browser_dir) const {
    return home_ + "/" + browser_dir + "/com.wexo.host.json";
  }
  std::string ChromiumManifest() const { return Manifest(".config/chromium/NativeMessagingHosts"); }
  // Replaces `from` with `to` in the file at `path`.
  static void Edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = toolkit::ReadFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    toolkit::WriteFile(path, text.replace(at, from.size(), to));
  }
  std::string DiagnosticLog() const { return toolkit::ReadFile(io_ / "wexo_host_debug.log"); }
  // A stand-in for the proxy core that answers -version and otherwise runs the fake core in
  // `mode` (see tests/programs/fake_core.cpp): by default it listens as the real core does.
  std::string FakeCore(const std::string& mode = "listen") const {
    std::string core = root_ / ("core-" + mode);
    Script(core, "case \"$1\" in -version) echo 'Xray 1.2.3'; exit 0;; esac\nFAKE_CORE_MODE=" +
                     mode + " exec '" + toolkit::TestProgram("fake_core") + "' \"$@\"");
    return core;
  }
};

TEST_F(DoctorTest, VerdictsForBrokenInstallations) {
  std::string core = FakeCore();
  std::string junk = root_ / "junk-host", hang = root_ / "hanging-host";
  std::string quits = root_ / "quitting-host", lingers = root_ / "lingering-host";
  Script(junk, "printf 'hello\\n'; exec /bin/cat >/dev/null");
  Script(hang, "exec /bin/sleep 60");
  Script(quits, "echo 'cannot open display' >&2; exit 3");
  Script(lingers,
         "printf '\\036\\000\\000\\000{\"cmd\":\"PING\",\"status\":\"pong\"}'; exec /bin/sleep 60");
  struct Case {
    const char* name;
    std::vector<std::string> edit;  // {from, to} in the Chromium manifest, or {"rm", path},
                                    // {"chmod", path}, {"path", new host}, {"core", new core}
    std::vector<std::string> args;  // more doctor arguments
    const char* state;              // the verdict's line
    const char* check;
    std::string part;
    bool reaches;  // Chromium reaches the host
  } cases[] = {
      {"healthy", {}, {}, "ok", "launch", "answered PING in", true},
      // As a dotfile manager keeps it: the browser follows the link, and so does the doctor.
      {"manifest reached through a link",
       {"link", ""},
       {},
       "ok",
       "launch",
       "answered PING in",
       true},
      {"wrong name",
       {"\"com.wexo.host\"", "\"com.wexo.other\""},
       {},
       "FAILED",
       "manifest",
       "its \"name\" \"com.wexo.other\" differs from its file name com.wexo.host.json",
       false},
      {"relative path",
       {"path", "wexo-host"},
       {},
       "FAILED",
       "manifest",
       "its \"path\" \"wexo-host\" is not absolute",
       false},
      {"missing executable",
       {"rm", HostCopy()},
       {},
       "FAILED",
       "manifest",
       "its \"path\" " + HostCopy() + " does not exist",
       false},
      {"non-executable file",
       {"chmod", HostCopy()},
       {},
       "FAILED",
       "manifest",
       "its \"path\" " + HostCopy() + " is not an executable file",
       false},
      {"host that prints junk",
       {"path", junk},
       {},
       "FAILED",
       "launch",
       "wrote \"hello\\x0a\", which is not a frame",
       false},
      {"host that hangs",
       {"path", hang},
       {},
       "FAILED",
       "launch",
       "did not answer PING within 2000 ms",
       false},
      {"host that exits at once",
       {"path", quits},
       {},
       "FAILED",
       "launch",
       "closed its standard output without answering PING and exited with status 3; its "
       "standard error says \"cannot open display\"",
       false},
      {"host that stays after its input closed",
       {"path", lingers},
       {},
       "FAILED",
       "launch",
       "but did not exit within 2000 ms after its input closed",
       false},
      {"missing core",
       {"rm", Core()},
       {},
       "FAILED",
       "core",
       "missing: put a proxy core in place with " + toolkit::RegisterPath() + " --core PATH",
       true},
      {"a program that is no core",
       {"core", "/usr/bin/true"},
       {},
       "FAILED",
       "core",
       "could not confirm that " + Core() + " is a proxy core",
       true},
      {"id not allowed",
       {},
       {"--extension-id", kOtherId},
       "FAILED",
       "manifest",
       std::string("\"allowed_origins\" does not list chrome-extension://") + kOtherId +
           "/ (the browser reports \"Access to the specified native messaging host is "
           "forbidden.\")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    toolkit::MakeDirs(home_);
    ASSERT_EQ(Run({"--platform", "linux", "--browser", "chromium", "--core", core}).status, 0);
    if (c.edit.size() == 2 && c.edit[0] == "rm") {
      fs::remove(c.edit[1]);
    } else if (c.edit.size() == 2 && c.edit[0] == "chmod") {
      fs::permissions(c.edit[1], fs::perms(0644));
    } else if (c.edit.size() == 2 && c.edit[0] == "link") {
      const std::string kept = root_ / "dotfiles-manifest.json";
      fs::rename(ChromiumManifest(), kept);
      fs::create_symlink(kept, ChromiumManifest());
    } else if (c.edit.size() == 2 && c.edit[0] == "core") {
      fs::remove(Core());
      fs::create_symlink(c.edit[1], Core());
    } else if (c.edit.size() == 2 && c.edit[0] == "path") {
      Edit(ChromiumManifest(), "\"path\": \"" + HostCopy() + "\"",
           "\"path\": \"" + c.edit[1] + "\"");
    } else if (c.edit.size() == 2) {
      Edit(ChromiumManifest(), c.edit[0], c.edit[1]);
    }
    std::vector<std::string> args = {"--platform", "linux", "--doctor", "--browser", "chromium"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult plain = Run(args);
    bool healthy = std::string(c.state) == "ok";
    EXPECT_EQ(plain.status, healthy ? 0 : 1) << plain.out;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(HasFinding(plain.out, c.state, c.check, c.part)) << plain.out;
    EXPECT_TRUE(HasFinding(plain.out, "", "file", ChromiumManifest())) << plain.out;
    if (healthy) {
      EXPECT_TRUE(HasFinding(plain.out, "ok", "manifest", "names " + HostCopy())) << plain.out;
      EXPECT_TRUE(HasFinding(plain.out, "ok", "core", "runs: Xray 1.2.3")) << plain.out;
      EXPECT_TRUE(plain.out.ends_with("Result: every browser checked reaches the host\n"))
          << plain.out;
    } else if (!c.reaches) {
      std::string summary = "  - Chromium cannot reach the host (" + std::string(c.check) + ": ";
      EXPECT_TRUE(std::any_of(Lines(plain.out).begin(), Lines(plain.out).end(),
                              [&](const std::string& line) {
                                return line.starts_with(summary) &&
                                       line.find(c.part) != std::string::npos;
                              }))
          << plain.out;
    }

    args.push_back("--json");
    RunResult js = Run(args);
    EXPECT_EQ(js.status, plain.status);
    EXPECT_EQ(JsonMember(js.out, {}, "ok"), healthy ? "true" : "false") << js.out;
    EXPECT_EQ(JsonMember(js.out, {"browsers", "0"}, "reaches_host"), c.reaches ? "true" : "false")
        << js.out;
    EXPECT_EQ(JsonMember(js.out, {"browsers", "0"}, "manifest"), ChromiumManifest());
    EXPECT_NE(js.out.find(c.part.substr(0, c.part.find('"'))), std::string::npos) << js.out;
  }
}

TEST_F(DoctorTest, StartsTheHostAsEachBrowserDoes) {
  ASSERT_EQ(Run({"--platform", "linux", "--browser", "edge", "--browser", "firefox"}).status, 0);
  RunResult r =
      Run({"--platform", "linux", "--doctor", "--browser", "edge", "--browser", "firefox"});
  EXPECT_TRUE(HasFinding(r.out, "ok", "launch", "exited when its input closed")) << r.out;
  std::string log = DiagnosticLog();
  // Chrome's kin pass the caller's origin, Firefox the manifest's path and the add-on's id; the
  // host runs in its own folder.
  EXPECT_NE(log.find("=== HOST STARTED ([" + HostCopy() + " chrome-extension://" +
                     registration::kDefaultExtensionId + "/]) ==="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("=== HOST STARTED ([" + HostCopy() + " " +
                     Manifest(".mozilla/native-messaging-hosts") + " wexo@wexo.app]) ==="),
            std::string::npos)
      << log;
  // The working directory as the host sees it: with links resolved (a macOS TMPDIR has one).
  const std::string bin = std::filesystem::canonical(Install() + "/bin").string();
  EXPECT_NE(log.find("CWD: " + bin + "\n"), std::string::npos) << log;
  // The report ends with the log's last lines, the doctor's own PING among them.
  EXPECT_NE(r.out.find("Diagnostic log " + (io_ / "wexo_host_debug.log") + ", last lines:"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  | "), std::string::npos);
  // Without a core the START fails, after the host opened the core log.
  EXPECT_NE(r.out.find("Core log " + Install() + "/config/wexo.log: empty"), std::string::npos)
      << r.out;
}

TEST_F(DoctorTest, OnlyInstalledBrowsersFailTheRun) {
  ASSERT_EQ(Run({"--platform", "linux", "--browser", "chromium", "--browser", "vivaldi", "--core",
                 FakeCore()})
                .status,
            0);
  Edit(Manifest(".config/vivaldi/NativeMessagingHosts"), "\"type\": \"stdio\"",
       "\"type\": \"pipe\"");
  // No browser is installed: both manifests are checked, neither fails the run.
  RunResult stale = Run({"--platform", "linux", "--doctor"});
  EXPECT_EQ(stale.status, 0) << stale.out;
  EXPECT_NE(stale.out.find("Vivaldi (browser not found)"), std::string::npos) << stale.out;
  EXPECT_TRUE(
      HasFinding(stale.out, "FAILED", "manifest", "its \"type\" is \"pipe\", not \"stdio\""))
      << stale.out;
  EXPECT_EQ(stale.out.find("Google Chrome"), std::string::npos) << stale.out;

  // Vivaldi installed: its broken manifest fails the run; Chrome installed but not registered too.
  toolkit::MakeDirs(home_ + "/.config/vivaldi/Default");
  toolkit::MakeDirs(home_ + "/.config/google-chrome/Default");
  RunResult installed = Run({"--platform", "linux", "--doctor"});
  EXPECT_EQ(installed.status, 1) << installed.out;
  EXPECT_NE(installed.out.find("  - Vivaldi cannot reach the host (manifest: its \"type\""),
            std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("  - Google Chrome cannot reach the host (manifest: missing"),
            std::string::npos)
      << installed.out;
  EXPECT_EQ(installed.out.find("  - Chromium"), std::string::npos) << installed.out;

  // A Flatpak build alone cannot start hosts at all.
  fs::remove_all(home_ + "/.config/google-chrome");
  toolkit::MakeDirs(home_ + "/.var/app/com.google.Chrome");
  RunResult sandboxed = Run({"--platform", "linux", "--doctor", "--browser", "chrome"});
  EXPECT_EQ(sandboxed.status, 1);
  EXPECT_TRUE(HasFinding(sandboxed.out, "FAILED", "browser", "found only as Flatpak"))
      << sandboxed.out;
}

// A browser that is installed (or named) but not registered: the report names the one command
// that registers it, with the doctor's own ids and name, and that command does.
TEST_F(DoctorTest, NamesTheCommandThatRegistersAMissingBrowser) {
  const std::string self = toolkit::RegisterPath();
  const std::string dir = root_ / "other browser/hosts";
  struct Case {
    const char* name;
    std::string found;              // a folder that shows a browser installed, or ""
    std::vector<std::string> args;  // the doctor's, after --doctor
    std::string command;            // the advice
    bool on_path = false;           // PATH holds a link to wexo-register
  } cases[] = {
      {"installed, not named",
       home_ + "/.config/chromium/Default",
       {},
       self + " --browser chromium"},
      {"named, with its add-on id",
       "",
       {"--browser", "firefox", "--firefox-id", "wexo-e2e@tests.wexo.app"},
       self + " --browser firefox --firefox-id wexo-e2e@tests.wexo.app"},
      {"another name and id",
       "",
       {"--browser", "edge", "--name", "org.example.host", "--extension-id", kOtherId},
       self + " --browser edge --name org.example.host --extension-id " + kOtherId},
      {"a folder of its own",
       "",
       {"--target-dir", dir, "--flavor", "chrome"},
       self + " --target-dir '" + dir + "' --flavor chrome"},
      {"on PATH", "", {"--browser", "vivaldi"}, "wexo-register --browser vivaldi", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    toolkit::MakeDirs(home_);
    fs::remove(path_dir_ + "/wexo-register");
    if (c.on_path) fs::create_symlink(self, path_dir_ + "/wexo-register");
    if (!c.found.empty()) toolkit::MakeDirs(c.found);
    std::vector<std::string> args = {"--platform", "linux", "--doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult before = Run(args);
    EXPECT_EQ(before.status, 1);
    ASSERT_TRUE(HasFinding(before.out, "FAILED", "manifest",
                           "missing: register with " + c.command +
                               " (the browser reports \"Specified native messaging host not "
                               "found.\")"))
        << before.out;

    RunResult advice = toolkit::RunToEnd({"/bin/sh", "-c", c.command}, Env(), io_.path());
    ASSERT_EQ(advice.status, 0) << advice.err;
    RunResult after = Run(args);
    EXPECT_FALSE(HasFinding(after.out, "FAILED", "manifest", "")) << after.out;
    EXPECT_TRUE(HasFinding(after.out, "ok", "launch", "answered PING")) << after.out;
  }
}

TEST_F(DoctorTest, TargetDirWithFlavor) {
  std::string dir = root_ / "elsewhere/native-messaging-hosts";
  std::set<std::string> before = Listing();
  std::string core = FakeCore();
  RunResult r =
      Run({"--platform", "linux", "--target-dir", dir, "--flavor", "firefox", "--core", core});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewFiles(before, Listing()),
            (std::set<std::string>{Rel(dir + "/com.wexo.host.json"), Rel(HostCopy()), Rel(core)}));
  // The Firefox form, as for Firefox's own folder.
  registration::Manifest firefox{registration::kDefaultName,
                                 registration::kDefaultDescription,
                                 HostCopy(),
                                 {registration::kDefaultFirefoxId}};
  EXPECT_EQ(toolkit::ReadFile(dir + "/com.wexo.host.json"),
            registration::RenderManifest(registration::Family::kFirefox, firefox));

  RunResult doctor =
      Run({"--platform", "linux", "--doctor", "--target-dir", dir, "--flavor", "firefox"});
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  EXPECT_TRUE(HasFinding(doctor.out, "", "file", dir + "/com.wexo.host.json")) << doctor.out;
  EXPECT_TRUE(HasFinding(doctor.out, "ok", "manifest", "allows wexo@wexo.app")) << doctor.out;
  EXPECT_TRUE(HasFinding(doctor.out, "ok", "launch", "answered PING")) << doctor.out;
  // Checked as the other flavor, the same manifest lacks allowed_origins.
  RunResult wrong =
      Run({"--platform", "linux", "--doctor", "--target-dir", dir, "--flavor", "chrome"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(HasFinding(wrong.out, "FAILED", "manifest", "no \"allowed_origins\" list"))
      << wrong.out;

  RunResult removed =
      Run({"--platform", "linux", "--uninstall", "--target-dir", dir, "--flavor", "firefox"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(toolkit::FileExists(dir + "/com.wexo.host.json"));
  EXPECT_FALSE(toolkit::FileExists(HostCopy()));
}

// Beyond a PING, the doctor has each host start a core with a direct outbound and stop it, as the
// extension does: once for a host that two browsers start, with the host's own words when the
// start fails.
TEST_F(DoctorTest, StartsACoreThroughTheHost) {
  struct Case {
    const char* name;
    std::string core;      // given to --core
    std::string bin_xray;  // when not empty, bin/xray is then replaced by a file with this text
    bool ok;
    std::string part;  // in the "start" finding, after "through <host>: "
  } cases[] = {
      {"real core", toolkit::RealCorePath(), "", true, "started a core on port "},
      {"core that exits at once", FakeCore("exit:23"), "", false,
       "failed to start xray: core exited with status 23"},
      {"core that cannot run", FakeCore(), "not a program\n", false,
       "failed to start xray: posix_spawn " + Core() + ": Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.core == toolkit::RealCorePath() && !toolkit::RealCoreAvailable()) {
      std::cout << toolkit::RealCoreMissing() << "\n";
      continue;
    }
    fs::remove_all(home_);
    toolkit::MakeDirs(home_);
    fs::remove(io_ / "wexo_host_debug.log");
    const std::vector<std::string> browsers = {"--browser", "chromium", "--browser", "firefox"};
    std::vector<std::string> args = {"--platform", "linux", "--core", c.core};
    args.insert(args.end(), browsers.begin(), browsers.end());
    ASSERT_EQ(Run(args).status, 0);
    if (!c.bin_xray.empty()) {
      fs::remove(Core());
      toolkit::WriteFile(Core(), c.bin_xray, 0755);
    }
    args = {"--platform", "linux", "--doctor"};
    args.insert(args.end(), browsers.begin(), browsers.end());
    RunResult plain = Run(args);
    EXPECT_EQ(plain.status, c.ok ? 0 : 1) << plain.out;
    const std::string detail = "through " + HostCopy() + ": " + c.part;
    EXPECT_TRUE(HasFinding(plain.out, c.ok ? "ok" : "FAILED", "start", detail)) << plain.out;
    if (!c.ok) {
      EXPECT_NE(plain.out.find("\n  - start: " + detail), std::string::npos) << plain.out;
    }
    // One START and one STOP for the one host both browsers start, and no core left behind.
    const std::string log = DiagnosticLog();
    EXPECT_EQ(Count(log, "Processing START..."), 1u) << log;
    EXPECT_EQ(Count(log, "Processing STOP..."), c.ok ? 1u : 0u) << log;
    EXPECT_EQ(Count(plain.out, "start      through "), 1u) << plain.out;
    EXPECT_TRUE(toolkit::ProcessesMentioning(Install() + "/config/config_run.json").empty());

    args.push_back("--json");
    RunResult js = Run(args);
    EXPECT_EQ(js.status, plain.status);
    EXPECT_EQ(JsonMember(js.out, {"core", "checks", "1"}, "check"), "start") << js.out;
    EXPECT_EQ(JsonMember(js.out, {"core", "checks", "1"}, "result"), c.ok ? "ok" : "failed");
    EXPECT_TRUE(JsonMember(js.out, {"core", "checks", "1"}, "detail").starts_with(detail))
        << js.out;
  }
}

// The logs' paths are where others may plant things: /tmp is shared. The doctor shows a log only
// when the host would write to it, and at most its last 64 KiB; it never waits on a FIFO or reads
// a link to /dev/zero without end.
TEST_F(DoctorTest, ShowsOnlyLogsTheHostWrites) {
  using Put = std::function<void(const std::string& path)>;
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    Put put;
    std::string refusal;             // after "cannot be shown: open <path>: "; "" when shown
    std::vector<std::string> shown;  // the lines shown, when shown
  } cases[] = {
      {"FIFO",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "not a regular file",
       {}},
      {"link to /dev/zero",
       [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "is a symbolic link",
       {}},
      {"folder",
       [](const std::string& path) { toolkit::MakeDirs(path); },
       "not a regular file",
       {}},
      {"huge file: its tail",
       [&](const std::string& path) {
         toolkit::WriteFile(path, "");
         fs::resize_file(path, std::uintmax_t{1} << 30);  // sparse: nothing written to disk
         std::ofstream(path, std::ios::app) << "\n" << lines;
       },
       "",
       {"line 11", "line 12", "line 13", "line 14", "line 15", "line 16", "line 17", "line 18",
        "line 19", "line 20"}},
      {"log",
       [](const std::string& path) { toolkit::WriteFile(path, "first\nsecond\n"); },
       "",
       {"first", "second"}},
  };
  const std::string diagnostic = io_ / "wexo_host_debug.log";
  const std::string core_log = Install() + "/config/wexo.log";
  toolkit::MakeDirs(Install() + "/config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {diagnostic, core_log}) {
      fs::remove_all(path);
      c.put(path);
    }
    // Nothing registered: no host runs to write to the logs.
    std::vector<std::string> args = {"--platform", "linux", "--doctor", "--browser", "chromium"};
    RunResult plain = Run(args);
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find("\nResult: "), std::string::npos) << plain.out;
    args.push_back("--json");
    RunResult js = Run(args);
    size_t k = 0;
    for (const auto& [title, path] : {std::pair{std::string("Diagnostic log "), diagnostic},
                                      std::pair{std::string("Core log "), core_log}}) {
      std::string expected = "\n" + title + path;
      std::string error;
      if (c.refusal.empty()) {
        expected += ", last lines:\n";
        for (const std::string& line : c.shown) expected += "  | " + line + "\n";
      } else {
        error = "cannot be shown: open " + path + ": " + c.refusal;
        expected += ": " + error + "\n";
      }
      EXPECT_NE(plain.out.find(expected), std::string::npos) << expected << "\nin\n" << plain.out;
      EXPECT_EQ(JsonMember(js.out, {"logs", std::to_string(k++)}, "error"), error) << js.out;
    }
  }
}

// A restart of the long-lived core is logged once, and the doctor's own host runs append more
// lines after it than the tail shows: the report lists those lines from the whole tail.
TEST_F(DoctorTest, ShowsTheEndsOfTheLongLivedCore) {
  const std::string ended =
      "2026/01/02 03:04:05 Core exited (core killed by signal 9); restarted on port 40123";
  std::string log = "2026/01/02 03:04:00 Xray Started on port: 40123\n" + ended + "\n";
  for (int i = 1; i <= 20; ++i) log += "2026/01/02 03:04:06 line " + std::to_string(i) + "\n";
  toolkit::WriteFile(io_ / "wexo_host_debug.log", log);
  std::vector<std::string> args = {"--platform", "linux", "--doctor", "--browser", "chromium"};
  RunResult plain = Run(args);
  EXPECT_NE(plain.out.find("  | 2026/01/02 03:04:06 line 20\n"
                           "Ends and restarts of the long-lived core in it:\n  | " +
                           ended + "\n"),
            std::string::npos)
      << plain.out;
  args.push_back("--json");
  RunResult js = Run(args);
  // The line is not among the last lines, so it stands in "core_ends".
  const size_t ends = js.out.find("\"core_ends\": [");
  ASSERT_NE(ends, std::string::npos) << js.out;
  EXPECT_EQ(js.out.find("\"" + ended + "\""), js.out.find('"', ends + 14)) << js.out;
}

}  // namespace
}  // namespace register_test
