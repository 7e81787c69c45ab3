#include <algorithm>
#include <chrono>

#include "internal/config/paths.h"
#include "internal/platform/host_process.h"
#include "internal/platform/make_dirs.h"
#include "internal/platform/registry.h"
#include "internal/register/core_check.h"
#include "internal/register/files.h"
#include "internal/register/installer.h"

namespace registration {

namespace {

struct ManifestFile {
  std::string path;
  std::string text;
  std::string registry_key;  // Windows: the key to name it in
};

struct Plan {
  Layout layout;
  std::vector<ManifestFile> manifests;
  std::string core;          // absolute path of the core to put in place, or empty
  std::string core_version;  // what it printed
};

// `path` given by a person, absolute against the working folder, with '/'.
std::string Absolute(const std::string& given) {
  const std::string path = SlashPath(HostPlatform(), given);
  if (IsAbsolutePath(HostPlatform(), path)) return config::CleanPath(path);
  std::string cwd = SlashPath(HostPlatform(), platform::CurrentDirectory());
  if (cwd.empty()) cwd = "/";
  return config::JoinPath({cwd, path});
}

// The browsers found on this machine; notes Chromium-family browsers found only in a sandbox.
Status FoundBrowsers(const Options& o, const Environment& env, const Output& out,
                     std::vector<const Browser*>* chosen) {
  std::vector<std::string> sandboxed;
  for (const Browser* b : Browsers(o.platform)) {
    Detection d = Detect(o.platform, *b, env);
    if (d.kind == Detection::kInstalled) chosen->push_back(b);
    if (d.kind == Detection::kSandboxed)
      sandboxed.push_back(std::string(b->title) + " (" + d.evidence + ")");
  }
  for (const std::string& s : sandboxed) {
    out.warn("found " + s +
             ": Flatpak and Snap builds of Chromium-family browsers cannot start "
             "native messaging hosts, so it is skipped; install the browser's regular package");
  }
  if (!chosen->empty()) return Status::kOk;
  if (o.platform == Platform::kWindows) {
    out.warn(
        "found no supported browser (Chrome, Chromium, Edge, Firefox); nothing was written; name "
        "browsers with --browser to register anyway");
  } else if (sandboxed.empty()) {
    out.warn(
        "found no supported browser (Chrome, Chromium, Edge, Brave, Vivaldi, Firefox); "
        "nothing was written; name browsers with --browser, or a folder with --target-dir, to "
        "register anyway");
  } else {
    out.warn(
        "the only browsers found are Flatpak or Snap builds, which cannot start native "
        "messaging hosts; nothing was written; name browsers with --browser to register anyway");
  }
  return Status::kFailed;
}

// Named browsers get their manifests in any case, with a note for those found only sandboxed.
void NoteSandboxed(const Options& o, const Environment& env, const Output& out,
                   const std::vector<const Browser*>& named) {
  for (const Browser* b : named) {
    Detection d = Detect(o.platform, *b, env);
    if (d.kind != Detection::kSandboxed) continue;
    out.warn("found " + std::string(b->title) + " only as " + d.evidence +
             ": Flatpak and Snap builds cannot start native messaging hosts; writing its manifest "
             "anyway");
  }
}

// The checks browsers would otherwise fail silently, of the name, the description, the host and
// the ids; returns the Chrome-family origins to allow, or the refusal.
Result<std::vector<std::string>> CheckedOrigins(const Options& o) {
  if (Result<void> r = CheckName(o.name); !r) return r.error();
  if (o.description.empty()) return Error{"the description is empty"};
  if (!IsAbsolutePath(HostPlatform(), o.host)) {
    return Error{"host executable \"" + Shown(o, o.host) + "\" is not an absolute path"};
  }
  if (!IsExecutableFile(o.host)) {
    return Error{"host " + Shown(o, o.host) +
                 " is not an executable file (choose one with --host PATH)"};
  }
  std::vector<std::string> origins;
  for (const std::string& id : o.extension_ids) {
    Result<std::string> origin = ChromeOrigin(id);
    if (!origin) return origin.error();
    origins.push_back(*origin);
  }
  for (const std::string& id : o.firefox_ids) {
    if (Result<void> r = CheckFirefoxId(id); !r) return r.error();
  }
  return origins;
}

// Adds the manifests of `family` to the plan: one in each folder of the chosen browsers of that
// family, and in o.target_dir when its flavor is that family. Refuses a manifest a browser of
// the family would ignore.
Result<void> PlanManifests(const Options& o, const Environment& env, Family family,
                           const std::vector<const Browser*>& chosen,
                           const std::vector<std::string>& origins, Plan* plan) {
  const bool target = !o.target_dir.empty() && o.flavor == family;
  std::vector<const Browser*> of_family;
  for (const Browser* b : chosen) {
    if (b->family == family) of_family.push_back(b);
  }
  if (!target && of_family.empty()) return {};
  Manifest m{o.name, o.description, NativePath(o.platform, plan->layout.host_path),
             family == Family::kFirefox ? o.firefox_ids : origins};
  if (Result<void> r = CheckManifest(family, m, o.platform); !r) return r;
  std::vector<std::string> dirs = ManifestDirs(o, env, of_family);
  if (target && std::find(dirs.begin(), dirs.end(), o.target_dir) == dirs.end()) {
    dirs.push_back(o.target_dir);
  }
  for (const std::string& dir : dirs) {
    plan->manifests.push_back(
        {config::JoinPath({dir, o.name + ".json"}), RenderManifest(family, m), ""});
  }
  // On Windows each folder is that of one key (see ManifestDir).
  for (const Browser* b : of_family) {
    std::vector<std::string> keys = RegistryKeys(o.platform, *b, o.name);
    std::string manifest = config::JoinPath({ManifestDir(o.platform, *b, env), o.name + ".json"});
    for (ManifestFile& f : plan->manifests) {
      if (!keys.empty() && f.path == manifest) f.registry_key = keys.front();
    }
  }
  return {};
}

// The core of o.core, when given, checked to run as a proxy core and added to the plan.
Result<void> PlanCore(const Options& o, Plan* plan) {
  if (o.core.empty()) return {};
  plan->core = Absolute(o.core);
  if (SamePath(HostPlatform(), plan->core, plan->layout.core_path)) {
    return Error{"--core names the installed core itself"};
  }
  Result<std::string> version = CheckCore(plan->core, kCoreCheckTimeout);
  if (!version) return version.error();
  plan->core_version = *version;
  return {};
}

// The checks browsers would otherwise fail silently, then the manifests and the core to write.
// A refusal is warned and gives kRefused; finding no browser gives FoundBrowsers' status.
Status CheckAndPlan(const Options& o, const Environment& env, const Output& out, Plan* plan) {
  auto refuse = [&](const Error& error) {
    out.warn(error.text);
    return Status::kRefused;
  };
  Result<std::vector<std::string>> origins = CheckedOrigins(o);
  if (!origins) return refuse(origins.error());
  Result<std::vector<const Browser*>> named = NamedBrowsers(o);
  if (!named) return refuse(named.error());
  Result<Layout> layout = GetLayout();
  if (!layout) return refuse(layout.error());
  plan->layout = *layout;

  std::vector<const Browser*> chosen = *named;
  if (chosen.empty() && o.target_dir.empty()) {
    if (Status s = FoundBrowsers(o, env, out, &chosen); s != Status::kOk) return s;
  } else {
    NoteSandboxed(o, env, out, chosen);
  }
  for (Family family : {Family::kChromium, Family::kFirefox}) {
    Result<void> r = PlanManifests(o, env, family, chosen, *origins, plan);
    if (!r) return refuse(r.error());
  }
  if (Result<void> r = PlanCore(o, plan); !r) return refuse(r.error());
  return Status::kOk;
}

// Whether the core is copied rather than linked: on request, and always on Windows.
bool CopiesCore(const Options& o) { return o.copy_core || o.platform == Platform::kWindows; }

// "HKCU\<key> -> <manifest>": a key that names a manifest.
std::string KeyLine(const Options& o, const ManifestFile& m) {
  return platform::UserKeyName(m.registry_key) + " -> " + Shown(o, m.path);
}

void ShowPlan(const Options& o, const Plan& plan, const Output& out) {
  out.say("would install " + Shown(o, plan.layout.host_path) + " (copy of " + Shown(o, o.host) +
          ")");
  for (const ManifestFile& m : plan.manifests) {
    out.say("would write " + Shown(o, m.path) + ":\n" + m.text.substr(0, m.text.size() - 1));
    if (!m.registry_key.empty()) out.say("would register " + KeyLine(o, m));
  }
  if (plan.core.empty()) return;
  out.say(CopiesCore(o)
              ? "would copy " + Shown(o, plan.core) + " to " + Shown(o, plan.layout.core_path)
              : "would link " + plan.layout.core_path + " -> " + plan.core);
}

Status Carry(const Options& o, const Plan& plan, const Output& out) {
  auto fail = [&](const Error& e) {
    out.warn(e.text);
    return Status::kFailed;
  };
  std::string bin = config::GetBinDir(plan.layout.install_dir);
  if (Result<void> r = platform::MakeDirs(bin, platform::Umask::kIgnored); !r)
    return fail(r.error());
  if (Result<void> r = CopyFileAtomic(o.host, plan.layout.host_path, 0755); !r)
    return fail(r.error());
  out.say("installed " + Shown(o, plan.layout.host_path));
  for (const ManifestFile& m : plan.manifests) {
    Result<void> r =
        platform::MakeDirs(m.path.substr(0, m.path.rfind('/')), platform::Umask::kIgnored);
    if (r) r = WriteFileAtomic(m.path, m.text, 0644);
    if (!r) return fail(r.error());
    out.say("wrote " + Shown(o, m.path));
    // The key comes once the file it names is in place.
    if (m.registry_key.empty()) continue;
    Result<void> set = platform::SetUserKeyDefault(m.registry_key, NativePath(o.platform, m.path));
    if (!set) return fail(set.error());
    out.say("registered " + KeyLine(o, m));
  }
  if (plan.core.empty()) return Status::kOk;
  std::string version = plan.core_version.empty() ? "" : " (" + plan.core_version + ")";
  if (CopiesCore(o)) {
    if (Result<void> r = CopyFileAtomic(plan.core, plan.layout.core_path, 0755); !r)
      return fail(r.error());
    out.say("copied " + Shown(o, plan.core) + " to " + Shown(o, plan.layout.core_path) + version);
  } else {
    if (Result<void> r = SymlinkAtomic(plan.core, plan.layout.core_path); !r)
      return fail(r.error());
    out.say("linked " + plan.layout.core_path + " -> " + plan.core + version);
  }
  return Status::kOk;
}

}  // namespace

Result<Layout> GetLayout() {
  Result<std::string> dir = config::GetInstallDir();
  if (!dir) return dir.error();
  if (!IsAbsolutePath(HostPlatform(), *dir)) {
    return Error{"install folder " + *dir + " is not an absolute path"};
  }
  return Layout{*dir, config::GetHostFile(*dir), config::GetCoreFile(*dir)};
}

Result<Target> ResolveTarget(const Options& o) {
  if (Result<void> r = CheckName(o.name); !r) return r.error();
  Result<std::vector<const Browser*>> named = NamedBrowsers(o);
  if (!named) return named.error();
  Result<Layout> layout = GetLayout();
  if (!layout) return layout.error();
  return Target{std::move(*named), std::move(*layout)};
}

Result<std::vector<const Browser*>> NamedBrowsers(const Options& o) {
  std::vector<const Browser*> named;
  auto add = [&](const Browser* b) {
    if (std::find(named.begin(), named.end(), b) == named.end()) named.push_back(b);
  };
  for (const std::string& key : o.browsers) {
    const Browser* b = FindBrowser(key);
    if (key == "all") {
      for (const Browser* each : Browsers(o.platform)) add(each);
    } else if (b != nullptr && HasFolder(o.platform, *b)) {
      add(b);
    } else if (b != nullptr) {
      if (o.platform == Platform::kWindows) {
        return Error{std::string(b->title) + " has no registry key we could confirm on Windows"};
      }
      return Error{std::string(b->title) + " has no manifest folder we could confirm on " +
                   (o.platform == Platform::kMacOS ? "macOS" : "Linux") +
                   "; name its folder with --target-dir DIR --flavor " +
                   (b->family == Family::kFirefox ? "firefox" : "chrome")};
    } else {
      return Error{"unknown browser \"" + key + "\" (" + BrowserKeys(o.platform) + ")"};
    }
  }
  return named;
}

std::vector<std::string> ManifestDirs(const Options& o, const Environment& env,
                                      const std::vector<const Browser*>& browsers) {
  std::vector<std::string> dirs;
  auto add = [&](const Browser& b) {
    std::string dir = ManifestDir(o.platform, b, env);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  for (const Browser* b : browsers) {
    add(*b);
    if (o.platform == Platform::kMacOS && b->key == "brave") add(*FindBrowser("chrome"));
  }
  return dirs;
}

std::vector<Place> Places(const Options& o, const Environment& env,
                          const std::vector<const Browser*>& browsers) {
  std::vector<Place> places;
  places.reserve(browsers.size() + 1);
  for (const Browser* b : browsers) {
    places.push_back({std::string(b->key), std::string(b->title), b->family,
                      ManifestDir(o.platform, *b, env), b, RegistryKeys(o.platform, *b, o.name)});
  }
  if (!o.target_dir.empty()) {
    places.push_back(
        {"target", "the folder given with --target-dir", o.flavor, o.target_dir, nullptr, {}});
  }
  return places;
}

std::string Shown(const Options& o, std::string_view path) { return NativePath(o.platform, path); }

Status Install(const Options& o, const Environment& env, const Output& out) {
  Plan plan;
  if (Status s = CheckAndPlan(o, env, out, &plan); s != Status::kOk) return s;
  if (o.dry_run) {
    ShowPlan(o, plan, out);
    return Status::kOk;
  }
  return Carry(o, plan, out);
}

}  // namespace registration
