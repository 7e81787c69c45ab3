#include "internal/register/browsers.h"

#include <cstdlib>

#include "internal/config/paths.h"
#include "internal/platform/file_system.h"
#include "internal/register/files.h"

namespace registration {

namespace {

// The folders are the browsers' own: the user data folder (which holds NativeMessagingHosts) as the
// vendor's documentation or source names it. A browser whose folder on a platform could not be
// confirmed there has none on it (""), and is not offered on that platform.
constexpr Browser kBrowsers[] = {
    {"chrome",
     "Google Chrome",
     Family::kChromium,
     "Google/Chrome",
     "Google Chrome.app",
     "google-chrome",
     {"google-chrome", "google-chrome-stable"},
     "com.google.Chrome",
     ""},
    {"chrome-beta",
     "Google Chrome Beta",
     Family::kChromium,
     "Google/Chrome Beta",
     "Google Chrome Beta.app",
     "google-chrome-beta",
     {"google-chrome-beta", ""},
     "",
     ""},
    {"chrome-dev",
     "Google Chrome Dev",
     Family::kChromium,
     "",
     "",
     "google-chrome-unstable",
     {"google-chrome-unstable", ""},
     "",
     ""},
    {"chrome-canary",
     "Google Chrome Canary",
     Family::kChromium,
     "Google/Chrome Canary",
     "Google Chrome Canary.app",
     "",
     {"", ""},
     "",
     ""},
    {"chrome-for-testing",
     "Google Chrome for Testing",
     Family::kChromium,
     "Google/Chrome for Testing",
     "Google Chrome for Testing.app",
     "google-chrome-for-testing",
     {"", ""},
     "",
     ""},
    {"chromium",
     "Chromium",
     Family::kChromium,
     "Chromium",
     "Chromium.app",
     "chromium",
     {"chromium", "chromium-browser"},
     "org.chromium.Chromium",
     "chromium"},
    {"edge",
     "Microsoft Edge",
     Family::kChromium,
     "Microsoft Edge",
     "Microsoft Edge.app",
     "microsoft-edge",
     {"microsoft-edge", "microsoft-edge-stable"},
     "com.microsoft.Edge",
     ""},
    {"edge-beta",
     "Microsoft Edge Beta",
     Family::kChromium,
     "Microsoft Edge Beta",
     "Microsoft Edge Beta.app",
     "",
     {"", ""},
     "",
     ""},
    {"edge-dev",
     "Microsoft Edge Dev",
     Family::kChromium,
     "Microsoft Edge Dev",
     "Microsoft Edge Dev.app",
     "",
     {"", ""},
     "",
     ""},
    {"edge-canary",
     "Microsoft Edge Canary",
     Family::kChromium,
     "Microsoft Edge Canary",
     "Microsoft Edge Canary.app",
     "",
     {"", ""},
     "",
     ""},
    {"brave",
     "Brave",
     Family::kChromium,
     "BraveSoftware/Brave-Browser",
     "Brave Browser.app",
     "BraveSoftware/Brave-Browser",
     {"brave-browser", "brave"},
     "com.brave.Browser",
     "brave"},
    {"brave-beta",
     "Brave Beta",
     Family::kChromium,
     "",
     "",
     "BraveSoftware/Brave-Browser-Beta",
     {"brave-browser-beta", ""},
     "",
     ""},
    {"brave-nightly",
     "Brave Nightly",
     Family::kChromium,
     "",
     "",
     "BraveSoftware/Brave-Browser-Nightly",
     {"brave-browser-nightly", ""},
     "",
     ""},
    {"vivaldi",
     "Vivaldi",
     Family::kChromium,
     "Vivaldi",
     "Vivaldi.app",
     "vivaldi",
     {"vivaldi", "vivaldi-stable"},
     "com.vivaldi.Vivaldi",
     "vivaldi"},
    {"firefox",
     "Firefox",
     Family::kFirefox,
     "Mozilla",
     "Firefox.app",
     ".mozilla",
     {"firefox", "firefox-esr"},
     "",
     ""},
};

// A browser's own folder counts when it holds something besides the manifest folder, which a
// registration for a browser that is not installed may have created.
bool HasBrowserData(const std::string& dir, std::string_view manifest_folder) {
  for (const std::string& name : platform::ListDir(dir)) {
    if (name != manifest_folder) return true;
  }
  return false;
}

// The first executable called `name` in the directories of `path_var`, or "".
std::string FindOnPath(std::string_view name, std::string_view path_var) {
  while (!path_var.empty()) {
    size_t colon = path_var.find(':');
    std::string_view dir = path_var.substr(0, colon);
    path_var = colon == std::string_view::npos ? "" : path_var.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = config::JoinPath({dir, name});
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string RealPath(const std::string& path) { return platform::RealPath(path); }

Detection DetectSandboxed(const Browser& b, const Environment& env) {
  if (b.family != Family::kChromium) return {};
  if (!b.flatpak_id.empty()) {
    for (const std::string& dir :
         {config::JoinPath({env.home, ".var/app", b.flatpak_id}),
          config::JoinPath({env.system_root, "/var/lib/flatpak/app", b.flatpak_id})}) {
      if (platform::IsDirectory(dir)) return {Detection::kSandboxed, "Flatpak " + dir};
    }
  }
  if (!b.snap_name.empty()) {
    for (const std::string& p : {config::JoinPath({env.system_root, "/snap/bin", b.snap_name}),
                                 config::JoinPath({env.home, "snap", b.snap_name})}) {
      if (platform::PathResolves(p)) return {Detection::kSandboxed, "Snap " + p};
    }
  }
  return {};
}

}  // namespace

Platform HostPlatform() {
#if defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

Result<Platform> ParsePlatform(std::string_view text) {
  if (text == "macos") return Platform::kMacOS;
  if (text == "linux") return Platform::kLinux;
  return Error{"unknown platform \"" + std::string(text) + "\" (macos or linux)"};
}

Result<Environment> Environment::FromProcess() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error{"$HOME is not set to an absolute path"};
  Environment env;
  env.home = config::CleanPath(home);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  env.config_home = xdg != nullptr && xdg[0] == '/' ? config::CleanPath(xdg)
                                                    : config::JoinPath({env.home, ".config"});
  const char* path = std::getenv("PATH");
  env.path = path ? path : "";
  return env;
}

bool HasFolder(Platform platform, const Browser& b) {
  return !(platform == Platform::kMacOS ? b.mac_dir : b.linux_dir).empty();
}

std::vector<const Browser*> Browsers(Platform platform) {
  std::vector<const Browser*> browsers;
  for (const Browser& b : kBrowsers) {
    if (HasFolder(platform, b)) browsers.push_back(&b);
  }
  return browsers;
}

std::string BrowserKeys(Platform platform) {
  std::string keys;
  for (const Browser* b : Browsers(platform)) keys += std::string(b->key) + ", ";
  return keys + "all";
}

const Browser* FindBrowser(std::string_view key) {
  for (const Browser& b : kBrowsers) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

std::string ManifestDir(Platform platform, const Browser& b, const Environment& env) {
  if (!HasFolder(platform, b)) return "";
  if (platform == Platform::kMacOS) {
    return config::JoinPath(
        {env.home, "Library/Application Support", b.mac_dir, "NativeMessagingHosts"});
  }
  if (b.family == Family::kFirefox) {
    return config::JoinPath({env.home, b.linux_dir, "native-messaging-hosts"});
  }
  return config::JoinPath({env.config_home, b.linux_dir, "NativeMessagingHosts"});
}

Detection Detect(Platform platform, const Browser& b, const Environment& env) {
  if (!HasFolder(platform, b)) return {};
  std::string manifest_dir = ManifestDir(platform, b, env);
  size_t slash = manifest_dir.rfind('/');
  std::string own_dir = manifest_dir.substr(0, slash);
  if (HasBrowserData(own_dir, std::string_view(manifest_dir).substr(slash + 1))) {
    return {Detection::kInstalled, own_dir};
  }
  if (platform == Platform::kMacOS) {
    std::string profiles = config::JoinPath({env.home, "Library/Application Support/Firefox"});
    if (b.family == Family::kFirefox && platform::IsDirectory(profiles))
      return {Detection::kInstalled, profiles};
    if (b.mac_app.empty()) return {};
    for (const std::string& apps : {config::JoinPath({env.system_root, "/Applications"}),
                                    config::JoinPath({env.home, "Applications"})}) {
      std::string app = config::JoinPath({apps, b.mac_app});
      if (platform::IsDirectory(app)) return {Detection::kInstalled, app};
    }
    return {};
  }
  for (std::string_view exe : b.linux_exe) {
    if (exe.empty()) continue;
    std::string found = FindOnPath(exe, env.path);
    if (found.empty()) continue;
    // A Snap build's command lives in /snap/bin and leads to the snap launcher; only
    // Chromium-family Snaps are shut off from native hosts.
    std::string real = RealPath(found);
    bool snap =
        found.starts_with("/snap/") || real.starts_with("/snap/") || real.ends_with("/bin/snap");
    if (b.family == Family::kChromium && snap) {
      return {Detection::kSandboxed, "Snap " + found};
    }
    return {Detection::kInstalled, found};
  }
  return DetectSandboxed(b, env);
}

}  // namespace registration
