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
using registration::ResolveTarget;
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

// `s` as one word for a shell: as it is when nothing in it is special, else in single quotes.
std::string ShellQuoted(const std::string& s) {
  bool plain = !s.empty() && s.find_first_not_of(
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789@%+=:,./_-") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command that registers the host for `place` with the doctor's own options: the browser,
// or the folder and flavor, and the ids and the name when they are not the defaults.
std::string RegisterCommand(const Options& o, const Place& place) {
  std::string cmd = ShellQuoted(o.program);
  if (place.browser != nullptr) {
    cmd += " --browser " + std::string(place.browser->key);
  } else {
    cmd += " --target-dir " + ShellQuoted(place.dir) + " --flavor " +
           (place.family == Family::kFirefox ? "firefox" : "chrome");
  }
  if (o.name != kDefaultName) cmd += " --name " + ShellQuoted(o.name);
  bool firefox = place.family == Family::kFirefox;
  const std::vector<std::string>& ids = firefox ? o.firefox_ids : o.extension_ids;
  const std::vector<std::string> defaults{firefox ? kDefaultFirefoxId : kDefaultExtensionId};
  if (ids != defaults) {
    for (const std::string& id : ids) {
      cmd += (firefox ? " --firefox-id " : " --extension-id ") + ShellQuoted(id);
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

// The arguments the browser passes: Chrome and its kin the caller's origin, Firefox the
// manifest's path and the add-on's id.
std::vector<std::string> BrowserArgs(Family family, const std::string& manifest,
                                     const std::string& id) {
  if (family == Family::kFirefox) return {manifest, id};
  return {id};
}

// The manifest checks; returns the host's path when it can be started, else "".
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
  std::string host;
  std::vector<std::string> problems =
      ManifestProblems(place.family, o.name + ".json", *text, ExtensionId(o, place.family), &host);
  if (!host.empty() && !Exists(host)) {
    problems.push_back("its \"path\" " + host + " does not exist");
    host.clear();
  } else if (!host.empty() && !IsExecutableFile(host)) {
    problems.push_back("its \"path\" " + host + " is not an executable file");
    host.clear();
  }
  for (const std::string& p : problems) {
    findings->push_back({"manifest", Finding::kFailed, p});
  }
  if (problems.empty()) {
    findings->push_back(
        {"manifest", Finding::kOk, "names " + host + ", allows " + ExtensionId(o, place.family)});
  }
  return host;
}

PlaceReport CheckPlace(const Options& o, const Environment& env, const Place& place, bool named) {
  PlaceReport r;
  r.key = place.key;
  r.title = place.title;
  r.manifest = config::JoinPath({place.dir, o.name + ".json"});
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
  std::string host = CheckManifestFile(o, place, r.manifest, &r.findings);
  r.host = host;
  if (host.empty()) {
    r.findings.push_back({"launch", Finding::kSkipped, "no host to start"});
    return r;
  }
  Result<std::string> launch =
      LaunchHost(host, BrowserArgs(place.family, r.manifest, ExtensionId(o, place.family)), {});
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
    bool present = Detect(o.platform, *p.browser, env).kind != Detection::kAbsent ||
                   Exists(config::JoinPath({p.dir, o.name + ".json"}));
    if (present) chosen.emplace_back(std::move(p), false);
  }
  return chosen;
}

void CheckCoreAndMarks(const Layout& layout, const std::vector<std::string>& hosts,
                       const std::string& program, DoctorReport* report) {
  report->core_path = layout.core_path;
  if (!Exists(layout.core_path)) {
    report->core.push_back(
        {"core", Finding::kFailed,
         "missing: put a proxy core in place with " + ShellQuoted(program) + " --core PATH"});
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
                                ShellQuoted(path)});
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
        p.host, BrowserArgs(family, p.manifest, ExtensionId(o, family)), {kStartAnswer});
    report->core.push_back(
        run ? Finding{"start", Finding::kOk, "through " + p.host + ": " + *run}
            : Finding{"start", Finding::kFailed, "through " + p.host + ": " + run.error().text});
  }
  if (done.empty()) {
    report->core.push_back({"start", Finding::kSkipped, "no host that answers PING to start it"});
  }
}

LogTail Tail(std::string name, std::string path) {
  LogTail tail{std::move(name), std::move(path), "", {}, {}};
  Result<std::vector<std::string>> lines = LastLines(tail.path, SIZE_MAX);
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
    tail.error = Exists(tail.path) ? "cannot be shown: " + lines.error().text : "none yet";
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
  report.platform = o.platform == Platform::kMacOS ? "macos" : "linux";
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
  CheckCoreAndMarks(target->layout, hosts, o.program, &report);
  CheckStart(o, chosen, &report);
  report.logs.push_back(Tail("diagnostic", config::DiagnosticLogPath()));
  report.logs.push_back(Tail("core", config::GetLogFile(target->layout.install_dir)));

  std::string text = o.json ? report.Json() : report.Plain();
  text.pop_back();
  out.say(text);
  return report.Problems().empty() ? Status::kOk : Status::kFailed;
}

}  // namespace doctor
