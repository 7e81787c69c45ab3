// wexo-register.exe under wine: the registry keys it writes for each browser (read back through
// the platform's registry interface), --list, --uninstall, the core it copies and the doctor's
// start of the host. Each test registers a host name of its own (com.wexo.test_<pid>_<n>), so
// that tests running side by side in the prefix's one registry never meet, in a scratch
// %LOCALAPPDATA%, and removes its keys at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/child.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fd.h"
#include "internal/platform/host_process.h"
#include "internal/platform/registry.h"
#include "internal/platform/spawn.h"
#include "internal/register/installer.h"
#include "internal/register/system_paths.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/programs.h"

namespace register_windows_test {
namespace {

namespace fs = std::filesystem;
using registration::NativePath;
using registration::Platform;
using registration::SlashPath;

constexpr Platform kWindows = Platform::kWindows;
constexpr char kOrigin[] = "chrome-extension://fcobmboopjnbplechnhddmgeadpfjdje/";
// The vendors' keys below HKCU\Software, and the folders under <install>/manifests.
const char* const kVendors[] = {"Google\\Chrome", "Chromium", "Microsoft\\Edge", "Mozilla"};

// A path the build names (a Linux path, which wine finds on drive Z:) as Windows names it, with
// '/'.
std::string WindowsPath(const std::string& path) {
  return SlashPath(kWindows, fs::absolute(path).string());
}

std::string Program(const std::string& name) { return WindowsPath(toolkit::TestProgram(name)); }

// The lines of `text`, each without its CR LF or LF.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.insert(line);
  }
  return lines;
}

// `text` with LF for each CR LF, as the C runtime writes a text stream's line ends on Windows.
std::string WithLineFeeds(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `s` as a JSON string's contents.
std::string JsonEscaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs wexo-register.exe with `args` to its end, with this process's environment; its output with
// LF line ends.
Ran RunRegister(const std::vector<std::string>& args) {
  Ran ran;
  Result<platform::Pipe> out = platform::OpenPipe();
  Result<platform::Pipe> err = platform::OpenPipe();
  if (!out || !err) {
    ADD_FAILURE() << "pipe";
    return ran;
  }
  platform::SpawnOptions options;
  options.path = NativePath(kWindows, WindowsPath(toolkit::RegisterPath()));
  options.argv = {options.path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_stream = platform::ChildStream::Descriptor(out->write.get());
  options.stderr_stream = platform::ChildStream::Descriptor(err->write.get());
  Result<platform::Child> child = platform::Child::Start(options);
  out->write.reset();
  err->write.reset();
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return ran;
  }
  // Generous: the doctor starts hosts and waits for each one's exit.
  const platform::Clock::time_point deadline = platform::Clock::now() + std::chrono::seconds(90);
  std::thread errors([&] { ran.err = platform::ReadUntil(err->read.get(), deadline, 1 << 20); });
  ran.out = platform::ReadUntil(out->read.get(), deadline, 1 << 20);
  errors.join();
  ran.out = WithLineFeeds(ran.out);
  ran.err = WithLineFeeds(ran.err);
  int status = 0;
  if (!child->WaitUntil(deadline, &status)) {
    ADD_FAILURE() << "wexo-register did not end";
    return ran;
  }
  const platform::ExitStatus exit = platform::ReadExitStatus(status);
  ran.status = exit.killed ? -1 : exit.code;
  return ran;
}

// The line of the doctor's plain report for a finding: "  ok      registry   <detail>".
std::string FindingStart(std::string state, std::string check) {
  state.resize(8, ' ');
  check.resize(11, ' ');
  return "  " + state + check;
}

bool HasFinding(const std::string& report, const std::string& state, const std::string& check,
                const std::string& part) {
  for (const std::string& line : Lines(report)) {
    if (line.starts_with(FindingStart(state, check)) && line.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class RegisterWindowsTest : public ::testing::Test {
 protected:
  RegisterWindowsTest()
      : id_(std::to_string(platform::OwnProcessId()) + "_" + std::to_string(++count_)),
        root_(WindowsPath((fs::temp_directory_path() / ("wexo register " + id_)).string())),
        name_("com.wexo.test_" + id_),
        local_("LOCALAPPDATA", NativePath(kWindows, root_ + "/Local Data")),
        roaming_("APPDATA", NativePath(kWindows, root_ + "/Roaming")),
        programs_("ProgramFiles", NativePath(kWindows, root_ + "/Program Files")),
        programs_x86_("ProgramFiles(x86)", NativePath(kWindows, root_ + "/Program Files (x86)")),
        report_("PING_HOST_REPORT", NativePath(kWindows, root_ + "/host-report.txt")) {
    fs::create_directories(root_ + "/Local Data");
  }
  ~RegisterWindowsTest() override {
    for (const char* vendor : kVendors) {
      std::string key = Key(vendor);
      (void)platform::DeleteUserKey(key);
      for (size_t at; (at = key.rfind('\\')) != std::string::npos;) {
        key.resize(at);
        if (key == "Software" || !platform::DeleteUserKeyIfEmpty(key)) break;
      }
    }
    // The system may hold a host's folder (its working folder) a moment after reporting its end:
    // wine does.
    EXPECT_TRUE(toolkit::Eventually([&] {
      std::error_code failed;
      fs::remove_all(root_, failed);
      return !failed;
    })) << root_;
  }

  // The key of `vendor` ("Google\\Chrome") for this test's host name.
  std::string Key(const std::string& vendor) const {
    return "Software\\" + vendor + "\\NativeMessagingHosts\\" + name_;
  }
  std::string Install() const { return root_ + "/Local Data/Wexo"; }
  std::string Host() const { return Install() + "/bin/wexo-host.exe"; }
  std::string Manifest(const std::string& vendor) const {
    return Install() + "/manifests/" + SlashPath(kWindows, vendor) + "/" + name_ + ".json";
  }
  // Native forms, as the program prints them.
  static std::string Win(const std::string& path) { return NativePath(kWindows, path); }

  std::string Value(const std::string& key) const {
    Result<std::optional<std::string>> value = platform::ReadUserKeyDefault(key);
    if (!value) return "(error: " + value.error().text + ")";
    return value->value_or("(none)");
  }

  // Installs the test's host name for `browsers` with ping_host as the host.
  Ran Register(const std::vector<std::string>& browsers, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--name", name_, "--host", Program("ping_host")};
    for (const std::string& b : browsers) args.insert(args.end(), {"--browser", b});
    args.insert(args.end(), more.begin(), more.end());
    return RunRegister(args);
  }

  static inline int count_ = 0;
  const std::string id_;
  const std::string root_;
  const std::string name_;
  toolkit::ScopedEnv local_, roaming_, programs_, programs_x86_, report_;
};

// Every browser's key names the manifest kept for it, whose "path" is the installed host in
// Windows' own form; Firefox's lists add-on ids, the others origins.
TEST_F(RegisterWindowsTest, RegistersEveryBrowserInItsKey) {
  Ran r = Register({"all"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> expected = {"installed " + Win(Host())};
  for (const char* vendor : kVendors) {
    SCOPED_TRACE(vendor);
    expected.insert("wrote " + Win(Manifest(vendor)));
    expected.insert("registered " + platform::UserKeyName(Key(vendor)) + " -> " +
                    Win(Manifest(vendor)));
    EXPECT_EQ(Value(Key(vendor)), Win(Manifest(vendor)));
  }
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(ReadFile(Host()), ReadFile(Program("ping_host")));

  const std::string head =
      "{\n  \"name\": \"" + name_ +
      "\",\n  \"description\": \"Wexo native messaging host\",\n  \"path\": \"" +
      JsonEscaped(Win(Host())) + "\",\n  \"type\": \"stdio\",\n  ";
  EXPECT_EQ(ReadFile(Manifest("Microsoft\\Edge")),
            head + "\"allowed_origins\": [\n    \"" + kOrigin + "\"\n  ]\n}\n");
  EXPECT_EQ(ReadFile(Manifest("Mozilla")),
            head + "\"allowed_extensions\": [\n    \"wexo@wexo.app\"\n  ]\n}\n");
  EXPECT_EQ(ReadFile(Manifest("Chromium")), ReadFile(Manifest("Google\\Chrome")));

  // Written again, the same keys name the same files.
  r = Register({"chrome"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(Key("Google\\Chrome")), Win(Manifest("Google\\Chrome")));
}

// The browsers found: a user data folder with something in it, or an installed program; none
// found is a failure that writes nothing.
TEST_F(RegisterWindowsTest, RegistersTheBrowsersFound) {
  Ran none = Register({});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("found no supported browser (Chrome, Chromium, Edge, Firefox)"),
            std::string::npos)
      << none.err;
  EXPECT_FALSE(fs::exists(Install()));

  fs::create_directories(root_ + "/Local Data/Google/Chrome SxS/User Data/Default");
  fs::create_directories(root_ + "/Program Files (x86)/Microsoft/Edge/Application");
  fs::create_directories(root_ + "/Roaming/Mozilla/Firefox/Profiles");
  fs::create_directories(root_ + "/Local Data/Chromium/User Data");  // empty: not used yet
  Ran r = Register({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(Key("Google\\Chrome")), Win(Manifest("Google\\Chrome")));
  EXPECT_EQ(Value(Key("Microsoft\\Edge")), Win(Manifest("Microsoft\\Edge")));
  EXPECT_EQ(Value(Key("Mozilla")), Win(Manifest("Mozilla")));
  EXPECT_EQ(Value(Key("Chromium")), "(none)");
}

// --list follows each browser's keys in its order: Chromium and Edge find Chrome's when theirs
// are missing; a key that names a missing or relative manifest does not work.
TEST_F(RegisterWindowsTest, ListFollowsEachBrowsersKeys) {
  ASSERT_EQ(Register({"chrome", "firefox"}).status, 0);
  Ran r = RunRegister({"--list", "--name", name_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto registered = [&](const std::string& vendor) {
    return "registered: " + platform::UserKeyName(Key(vendor)) + " -> " + Win(Manifest(vendor)) +
           " -> " + Win(Host());
  };
  auto label = [](std::string browser) {
    browser.resize(20, ' ');
    return browser;
  };
  std::set<std::string> expected = {
      label("firefox") + registered("Mozilla"), label("host") + "installed: " + Win(Host()),
      label("core") + "not installed: " + Win(Install() + "/bin/xray.exe")};
  for (const char* b : {"chrome", "chrome-beta", "chrome-dev", "chrome-canary", "chromium", "edge",
                        "edge-beta", "edge-dev", "edge-canary"}) {
    expected.insert(label(b) + registered("Google\\Chrome"));
  }
  EXPECT_EQ(Lines(r.out), expected);

  const std::string missing = Win(root_ + "/nowhere.json");
  ASSERT_TRUE(platform::SetUserKeyDefault(Key("Chromium"), missing));
  ASSERT_TRUE(platform::SetUserKeyDefault(Key("Mozilla"), "manifests\\x.json"));
  r = RunRegister({"--list", "--name", name_, "--browser", "chromium", "--browser", "firefox"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string chromium = platform::UserKeyName(Key("Chromium"));
  const std::string mozilla = platform::UserKeyName(Key("Mozilla"));
  EXPECT_TRUE(Lines(r.out).count(label("chromium") + "not working: " + chromium + " names " +
                                 missing + ", which is missing"))
      << r.out;
  EXPECT_TRUE(Lines(r.out).count(
      label("firefox") + "not working: " + mozilla +
      " names \"manifests\\x.json\", which is not an absolute path (the browser reports \"Path "
      "to native messaging host manifest must be absolute.\")"))
      << r.out;
}

// --uninstall removes the keys that name our manifests, the manifests, the host and the folders
// that became empty, and leaves a key that names a file of another.
TEST_F(RegisterWindowsTest, UninstallRemovesKeysFilesAndFolders) {
  ASSERT_EQ(Register({"all"}).status, 0);
  const std::string other = Win(root_ + "/other.json");
  ASSERT_TRUE(platform::SetUserKeyDefault(Key("Mozilla"), other));

  Ran dry = RunRegister({"--uninstall", "--name", name_, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(
      Lines(dry.out).count("would remove registry key " + platform::UserKeyName(Key("Chromium"))))
      << dry.out;
  EXPECT_EQ(Value(Key("Chromium")), Win(Manifest("Chromium")));

  Ran r = RunRegister({"--uninstall", "--name", name_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* vendor : {"Google\\Chrome", "Chromium", "Microsoft\\Edge"}) {
    SCOPED_TRACE(vendor);
    EXPECT_TRUE(Lines(r.out).count("removed registry key " + platform::UserKeyName(Key(vendor))));
    EXPECT_TRUE(Lines(r.out).count("removed " + Win(Manifest(vendor))));
    EXPECT_EQ(Value(Key(vendor)), "(none)");
  }
  EXPECT_TRUE(Lines(r.err).count("wexo-register: left " + platform::UserKeyName(Key("Mozilla")) +
                                 ": it names " + other + ", not " + Win(Manifest("Mozilla"))))
      << r.err;
  EXPECT_EQ(Value(Key("Mozilla")), other);
  // Firefox's manifest still goes: it names our host, and no key names it any more.
  EXPECT_TRUE(Lines(r.out).count("removed " + Win(Host())));
  EXPECT_FALSE(fs::exists(Install()));
  EXPECT_TRUE(fs::exists(root_ + "/Local Data"));

  ASSERT_TRUE(platform::DeleteUserKey(Key("Mozilla")));
  r = RunRegister({"--uninstall", "--name", name_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nothing to remove for " + name_ + "\n");
}

// The core is copied as bin\xray.exe once it is an .exe whose version names Xray or V2Ray.
TEST_F(RegisterWindowsTest, CopiesACoreThatNamesItself) {
  const std::string core = Program("version_core");
  const std::string script = root_ + "/xray.cmd";
  std::ofstream(script) << "@echo Xray 1.8.4\r\n";
  Ran r = Register({"chrome"}, {"--core", script});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "wexo-register: " + Win(script) +
                       " is not an .exe: the host starts its core without a shell, as a program\n");
  EXPECT_FALSE(fs::exists(Install()));
  {
    toolkit::ScopedEnv text("VERSION_CORE_TEXT", "Core 1.8.4");
    r = Register({"chrome"}, {"--core", core});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("could not confirm that"), std::string::npos) << r.err;
  }
  r = Register({"chrome"}, {"--core", core, "--copy-core"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Lines(r.out).count("copied " + Win(core) + " to " + Win(Install() + "/bin/xray.exe") +
                                 " (Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54)"))
      << r.out;
  EXPECT_EQ(ReadFile(Install() + "/bin/xray.exe"), ReadFile(core));
  r = RunRegister({"--list", "--name", name_, "--browser", "chrome"});
  EXPECT_TRUE(Lines(r.out).count(std::string("core") + std::string(16, ' ') +
                                 "installed: " + Win(Install() + "/bin/xray.exe") +
                                 " (Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54)"))
      << r.out;
}

// The doctor starts the host as Chrome on Windows does, "<host>" <origin> --parent-window=0 in
// the host's folder, and as Firefox does, with the manifest's path and the add-on id.
TEST_F(RegisterWindowsTest, DoctorStartsTheHostAsEachBrowserDoes) {
  ASSERT_EQ(Register({"chrome"}).status, 0);
  Ran r = RunRegister({"--doctor", "--name", name_, "--browser", "chrome", "--browser", "firefox"});
  EXPECT_EQ(r.status, 1);  // no core, Firefox not registered
  EXPECT_TRUE(HasFinding(
      r.out, "ok", "registry",
      platform::UserKeyName(Key("Google\\Chrome")) + " names " + Win(Manifest("Google\\Chrome"))))
      << r.out;
  EXPECT_TRUE(HasFinding(r.out, "ok", "manifest",
                         "names " + Win(Host()) + ", allows " + std::string(kOrigin)))
      << r.out;
  EXPECT_TRUE(HasFinding(r.out, "ok", "launch", "exited when its input closed")) << r.out;
  EXPECT_TRUE(HasFinding(r.out, "FAILED", "registry",
                         "missing: no " + platform::UserKeyName(Key("Mozilla")) + ": register "))
      << r.out;
  EXPECT_NE(r.out.find("(the browser reports \"Native messaging host " + name_ +
                       " is not registered.\")"),
            std::string::npos);
  std::set<std::string> report = Lines(ReadFile(root_ + "/host-report.txt"));
  EXPECT_TRUE(report.count("arg " + std::string(kOrigin))) << ReadFile(root_ + "/host-report.txt");
  EXPECT_TRUE(report.count("arg --parent-window=0"));
  EXPECT_TRUE(report.count("cwd " + Win(Install() + "/bin")))
      << ReadFile(root_ + "/host-report.txt");
  bool command_line = false;
  for (const std::string& line : report) {
    command_line = command_line ||
                   (line.starts_with("cmdline ") && line.find(Win(Host())) != std::string::npos &&
                    line.ends_with(std::string(" ") + kOrigin + " --parent-window=0"));
  }
  EXPECT_TRUE(command_line) << ReadFile(root_ + "/host-report.txt");

  ASSERT_EQ(Register({"firefox"}).status, 0);
  r = RunRegister({"--doctor", "--name", name_, "--browser", "firefox"});
  EXPECT_TRUE(HasFinding(r.out, "ok", "launch", "exited when its input closed")) << r.out;
  report = Lines(ReadFile(root_ + "/host-report.txt"));
  EXPECT_TRUE(report.count("arg " + Win(Manifest("Mozilla"))))
      << ReadFile(root_ + "/host-report.txt");
  EXPECT_TRUE(report.count("arg wexo@wexo.app"));
}

// The whole product as a user installs it: the real host and a Windows proxy core registered for
// Chrome, and the doctor, which starts the host as Chrome does and has it START and STOP a core,
// finds nothing wrong.
TEST_F(RegisterWindowsTest, DoctorFindsTheRealHostAndCoreHealthy) {
  if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
  Ran r = RunRegister({"--name", name_, "--host", WindowsPath(toolkit::HostPath()), "--core",
                       WindowsPath(toolkit::RealCorePath()), "--browser", "chrome"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = RunRegister({"--doctor", "--name", name_, "--browser", "chrome"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasFinding(r.out, "ok", "launch", "exited when its input closed")) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace register_windows_test
