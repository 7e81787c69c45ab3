// Whether a browser seems installed (Detect in browsers.h): the file system looked at.

#include "internal/config/paths.h"
#include "internal/platform/file_system.h"
#include "internal/register/browsers.h"
#include "internal/register/files.h"

namespace registration {

namespace {

// A browser's own folder counts when it holds something besides the manifest folder, which a
// registration for a browser that is not installed may have created ("": anything counts).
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

// Windows: the user data folder (Firefox: the profiles' folder) with something in it, else the
// folder the browser's program is installed in.
Detection DetectOnWindows(const Browser& b, const Environment& env) {
  if (b.windows_dir.empty()) return {};
  const bool firefox = b.family == Family::kFirefox;
  const std::string data = firefox
                               ? config::JoinPath({env.app_data, b.windows_dir})
                               : config::JoinPath({env.local_app_data, b.windows_dir, "User Data"});
  if ((!firefox || !env.app_data.empty()) && HasBrowserData(data, "")) {
    return {Detection::kInstalled, NativePath(Platform::kWindows, data)};
  }
  std::vector<std::string> programs;
  if (firefox) {
    for (const std::string& dir : env.program_files) {
      programs.push_back(config::JoinPath({dir, "Mozilla Firefox"}));
    }
  } else {
    programs.push_back(config::JoinPath({env.local_app_data, b.windows_dir, "Application"}));
    for (const std::string& dir : env.program_files) {
      programs.push_back(config::JoinPath({dir, b.windows_dir, "Application"}));
    }
  }
  for (const std::string& dir : programs) {
    if (platform::IsDirectory(dir))
      return {Detection::kInstalled, NativePath(Platform::kWindows, dir)};
  }
  return {};
}

}  // namespace

Detection Detect(Platform platform, const Browser& b, const Environment& env) {
  if (!HasFolder(platform, b)) return {};
  if (platform == Platform::kWindows) return DetectOnWindows(b, env);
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
