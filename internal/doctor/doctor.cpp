// wexo-register --doctor: every check a browser makes before the extension reaches the host, made
// the same way, then the core and the logs.

#include "internal/doctor/doctor.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/version.h"
#include "internal/config/paths.h"
#include "internal/doctor/launch_check.h"
#include "internal/doctor/manifest_check.h"
#include "internal/doctor/report.h"
#include "internal/platform/file_write.h"
#include "internal/platform/host_process.h"
#include "internal/platform/registry.h"
#include "internal/platform/sys.h"
#include "internal/register/core_check.h"
#include "internal/register/files.h"
#include "internal/register/installer.h"

namespace doctor {

using registration::Browser;
using registration::Browsers;
using registration::CheckCore;
using registration::ChromeOrigin;
using registration::Detection;
using registration::Environment;
using registration::Exists;
using registration::Family;
using registration::FindRegistration;
using registration::IsAbsolutePath;
using registration::IsExecutableFile;
using registration::kCoreCheckTimeout;
using registration::kDefaultExtensionId;
using registration::kDefaultFirefoxId;
using registration::kDefaultName;
using registration::kMaxManifestSize;
using registration::LastLines;
using registration::Layout;
using registration::Options;
using registration::Output;
using registration::Place;
using registration::Places;
using registration::Platform;
using registration::Quarantined;
using registration::Registration;
using registration::ResolveTarget;
using registration::Shown;
using registration::SlashPath;
using registration::Status;
using registration::Target;

namespace {

// How long the host may take to answer a START, or a STOP: a START waits for the core to listen
// and may try up to three ports, a few seconds at worst; a host that takes longer is stuck.
constexpr std::chrono::milliseconds kStartAnswer(20000);
constexpr size_t kLogLines = 10;
// How the host's line about an end of its long-lived core begins, after the time.
constexpr std::string_view kCoreEndMark = " Core exited (";
constexpr char kNotFound[] =
    " (the browser reports \"Specified native messaging host not found.\")";

// `s` as one word for a shell: as it is when nothing in it is special, else in single quotes;
// for PowerShell on Windows, where a single quote in them is doubled and fewer characters are
// plain (',' makes a list, '@' and '%' lead other things).
std::string ShellQuoted(const Options& o, const std::string& s) {
  const bool windows = o.platform == Platform::kWindows;
  constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string plain_chars = std::string(kAlnum) + (windows ? ":./\\_-" : "@%+=:,./_-");
  if (!s.empty() && s.find_first_not_of(plain_chars) == std::string::npos) return s;
  const std::string quote = windows ? "''" : "'\\''";
  std::string out = "'";
  for (char c : s) out += c == '\'' ? quote : std::string(1, c);
  return out + "'";
}

// How a person runs this program from their shell: its word, which PowerShell runs only after
// its call operator once it is quoted.
std::string ProgramWord(const Options& o) {
  std::string word = ShellQuoted(o, o.program);
  return o.platform == Platform::kWindows && word.front() == '\'' ? "& " + word : word;
}

// The command that registers the host for `place` with the doctor's own options: the browser,
// or the folder and flavor, and the ids and the name when they are not the defaults.
std::string RegisterCommand(const Options& o, const Place& place) {
  std::string cmd = ProgramWord(o);
  if (place.browser != nullptr) {
    cmd += " --browser " + std::string(place.browser->key);
  } else {
    cmd += " --target-dir " + ShellQuoted(o, place.dir) + " --flavor " +
           (place.family == Family::kFirefox ? "firefox" : "chrome");
  }
  if (o.name != kDefaultName) cmd += " --name " + ShellQuoted(o, o.name);
  bool firefox = place.family == Family::kFirefox;
  const std::vector<std::string>& ids = firefox ? o.firefox_ids : o.extension_ids;
  const std::vector<std::string> defaults{firefox ? kDefaultFirefoxId : kDefaultExtensionId};
  if (ids != defaults) {
    for (const std::string& id : ids) {
      cmd += (firefox ? " --firefox-id " : " --extension-id ") + ShellQuoted(o, id);
    }
  }
  return cmd;
}

// The id the extension connects with, as this browser's manifest lists it.
std::string ExtensionId(const Options& o, Family family) {
  if (family == Family::kFirefox) return o.firefox_ids.empty() ? "" : o.firefox_ids.front();
  if (o.extension_ids.empty()) return "";
  Result<std::string> origin = ChromeOrigin(o.extension_ids.front());
  return origin ? *origin : o.extension_ids.front();
}

// The arguments the browser passes: Chrome and its kin the caller's origin (on Windows then the
// handle of the window that asks, which is 0 for an extension's service worker), Firefox the
// manifest's path and the add-on's id.
std::vector<std::string> BrowserArgs(const Options& o, Family family, const std::string& manifest,
                                     const std::string& id) {
  if (family == Family::kFirefox) return {Shown(o, manifest), id};
  if (o.platform == Platform::kWindows) return {id, "--parent-window=0"};
  return {id};
}

// The manifest checks; returns the host's path (with '/') when it can be started, else "".
std::string CheckManifestFile(const Options& o, const Place& place, const std::string& manifest,
                              std::vector<Finding>* findings) {
  Result<std::string> text =
      platform::ReadSmallFile(manifest, kMaxManifestSize, platform::Follow::kLinks);
  if (!text) {
    findings->push_back({"manifest", Finding::kFailed,
                         Exists(manifest)
                             ? text.error().text + kNotFound
                             : "missing: register with " + RegisterCommand(o, place) + kNotFound});
    return "";
  }
  std::string written;
  std::vector<std::string> problems = ManifestProblems(
      o.platform, place.family, o.name + ".json", *text, ExtensionId(o, place.family), &written);
  std::string host = SlashPath(o.platform, written);
  if (!host.empty() && !IsAbsolutePath(o.platform, host)) {
    // Windows takes a path relative to the manifest's folder.
    host = config::JoinPath({manifest.substr(0, manifest.rfind('/')), host});
  }
  if (!host.empty() && !Exists(host)) {
    problems.push_back("its \"path\" " + Shown(o, host) + " does not exist");
    host.clear();
  } else if (!host.empty() && !IsExecutableFile(host)) {
    problems.push_back("its \"path\" " + Shown(o, host) + " is not an executable file");
    host.clear();
  }
  for (const std::string& p : problems) {
    findings->push_back({"manifest", Finding::kFailed, p});
  }
  if (problems.empty()) {
    findings->push_back({"manifest", Finding::kOk,
                         "names " + Shown(o, host) + ", allows " + ExtensionId(o, place.family)});
  }
  return host;
}

// Windows: the registry key the browser takes the manifest from, as a finding; false when none
// names a manifest it takes.
bool CheckRegistryKey(const Options& o, const Place& place, const Registration& reg,
                      std::vector<Finding>* findings) {
  const std::string not_registered =
      " (the browser reports \"Native messaging host " + o.name + " is not registered.\")";
  if (!reg.error.empty()) {
    findings->push_back({"registry", Finding::kFailed, reg.error + not_registered});
    return false;
  }
  if (reg.key.empty()) {
    std::string keys;
    for (const std::string& key : place.registry_keys) {
      keys += (keys.empty() ? "" : ", nor ") + platform::UserKeyName(key);
    }
    findings->push_back(
        {"registry", Finding::kFailed,
         "missing: no " + keys + ": register with " + RegisterCommand(o, place) + not_registered});
    return false;
  }
  std::string detail = reg.key + " names " + Shown(o, reg.manifest);
  if (reg.key != platform::UserKeyName(place.registry_keys.front())) {
    detail += " (" + place.title + " falls back on it: its own " +
              platform::UserKeyName(place.registry_keys.front()) + " is missing)";
  }
  findings->push_back({"registry", Finding::kOk, detail});
  return true;
}

PlaceReport CheckPlace(const Options& o, const Environment& env, const Place& place, bool named) {
  PlaceReport r;
  r.key = place.key;
  r.title = place.title;
  const Registration reg = FindRegistration(o, place);
  r.manifest = Shown(o, reg.manifest);
  r.counts = named;
  if (place.browser != nullptr) {
    Detection d = Detect(o.platform, *place.browser, env);
    if (d.kind != Detection::kAbsent) r.found = d.evidence;
    r.counts = r.counts || d.kind != Detection::kAbsent;
    if (d.kind == Detection::kSandboxed) {
      r.findings.push_back({"browser", Finding::kFailed,
                            "found only as " + d.evidence +
                                ", which cannot start native messaging hosts; install the "
                                "browser's regular package"});
    }
  } else {
    r.found = place.dir;
  }
  if (!place.registry_keys.empty() && !CheckRegistryKey(o, place, reg, &r.findings)) {
    r.findings.push_back({"launch", Finding::kSkipped, "no host to start"});
    return r;
  }
  std::string host = CheckManifestFile(o, place, reg.manifest, &r.findings);
  r.host = host;
  if (host.empty()) {
    r.findings.push_back({"launch", Finding::kSkipped, "no host to start"});
    return r;
  }
  Result<std::string> launch = LaunchHost(
      host, BrowserArgs(o, place.family, reg.manifest, ExtensionId(o, place.family)), {});
  r.findings.push_back(launch ? Finding{"launch", Finding::kOk, *launch}
                              : Finding{"launch", Finding::kFailed, launch.error().text});
  return r;
}

// The places to look at: those named, else every browser found or holding our manifest.
std::vector<std::pair<Place, bool>> Chosen(const Options& o, const Environment& env,
                                           const std::vector<const Browser*>& named) {
  std::vector<std::pair<Place, bool>> chosen;
  if (!named.empty() || !o.target_dir.empty()) {
    for (Place& p : Places(o, env, named)) chosen.emplace_back(std::move(p), true);
    return chosen;
  }
  for (Place& p : Places(o, env, Browsers(o.platform))) {
    const Registration reg = FindRegistration(o, p);
    bool present = Detect(o.platform, *p.browser, env).kind != Detection::kAbsent ||
                   !reg.key.empty() || Exists(config::JoinPath({p.dir, o.name + ".json"}));
    if (present) chosen.emplace_back(std::move(p), false);
  }
  return chosen;
}

void CheckCoreAndMarks(const Options& o, const Layout& layout,
                       const std::vector<std::string>& hosts, DoctorReport* report) {
  report->core_path = Shown(o, layout.core_path);
  if (!Exists(layout.core_path)) {
    report->core.push_back(
        {"core", Finding::kFailed,
         "missing: put a proxy core in place with " + ProgramWord(o) + " --core PATH"});
  } else if (Result<std::string> version = CheckCore(layout.core_path, kCoreCheckTimeout);
             !version) {
    report->core.push_back({"core", Finding::kFailed, version.error().text});
  } else {
    report->core.push_back(
        {"core", Finding::kOk, "runs" + (version->empty() ? "" : ": " + *version)});
  }
  std::vector<std::string> marked = hosts;
  marked.push_back(layout.core_path);
  for (const std::string& path : marked) {
    if (!Quarantined(path)) continue;
    report->core.push_back({"quarantine", Finding::kFailed,
                            path +
                                " is quarantined by macOS and will not run; clear it with: "
                                "xattr -d com.apple.quarantine " +
                                ShellQuoted(o, path)});
  }
}

// A START and a STOP through each host that answered PING, once per executable, with the
// arguments of the first browser that starts it.
void CheckStart(const Options& o, const std::vector<std::pair<Place, bool>>& places,
                DoctorReport* report) {
  std::vector<std::string> done;
  for (size_t i = 0; i < report->places.size(); ++i) {
    const PlaceReport& p = report->places[i];
    if (p.host.empty() || !p.Reaches() ||
        std::find(done.begin(), done.end(), p.host) != done.end()) {
      continue;
    }
    done.push_back(p.host);
    Family family = places[i].first.family;
    Result<std::string> run = StartCoreThroughHost(
        p.host, BrowserArgs(o, family, p.manifest, ExtensionId(o, family)), {kStartAnswer});
    const std::string through = "through " + Shown(o, p.host) + ": ";
    report->core.push_back(run ? Finding{"start", Finding::kOk, through + *run}
                               : Finding{"start", Finding::kFailed, through + run.error().text});
  }
  if (done.empty()) {
    report->core.push_back({"start", Finding::kSkipped, "no host that answers PING to start it"});
  }
}

LogTail Tail(const Options& o, std::string name, const std::string& path) {
  LogTail tail{std::move(name), Shown(o, path), "", {}, {}};
  Result<std::vector<std::string>> lines = LastLines(path, SIZE_MAX);
  if (lines) {
    if (tail.name == "diagnostic") {
      for (const std::string& line : *lines) {
        if (line.find(kCoreEndMark) != std::string::npos) tail.core_ends.push_back(line);
      }
    }
    const size_t from = lines->size() > kLogLines ? lines->size() - kLogLines : 0;
    tail.lines.assign(lines->begin() + static_cast<std::ptrdiff_t>(from), lines->end());
  } else {
    // A FIFO, a link or a folder planted there (in a shared /tmp, say) is refused, not read.
    tail.error = Exists(path) ? "cannot be shown: " + lines.error().text : "none yet";
  }
  return tail;
}

}  // namespace

Status Run(const Options& o, const Environment& env, const Output& out) {
  Result<Target> target = ResolveTarget(o);
  if (!target) {
    out.warn(target.error().text);
    return Status::kRefused;
  }
  // A host that exits at once closes the pipe that the PING goes into.
  platform::IgnoreBrokenPipes();
  DoctorReport report;
  report.version = version::Text();
  report.name = o.name;
  report.platform = o.platform == Platform::kMacOS     ? "macos"
                    : o.platform == Platform::kWindows ? "windows"
                                                       : "linux";
  std::vector<std::string> hosts;
  const std::vector<std::pair<Place, bool>> chosen = Chosen(o, env, target->named);
  for (const auto& [place, named] : chosen) {
    report.places.push_back(CheckPlace(o, env, place, named));
  }
  for (const PlaceReport& p : report.places) {
    if (!p.host.empty() && std::find(hosts.begin(), hosts.end(), p.host) == hosts.end()) {
      hosts.push_back(p.host);
    }
  }
  CheckCoreAndMarks(o, target->layout, hosts, &report);
  CheckStart(o, chosen, &report);
  report.logs.push_back(Tail(o, "diagnostic", config::DiagnosticLogPath()));
  report.logs.push_back(Tail(o, "core", config::GetLogFile(target->layout.install_dir)));

  std::string text = o.json ? report.Json() : report.Plain();
  text.pop_back();
  out.say(text);
  return report.Problems().empty() ? Status::kOk : Status::kFailed;
}

}  // namespace doctor
