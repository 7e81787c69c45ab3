#include <algorithm>
#include <cerrno>

#include "internal/config/paths.h"
#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"
#include "internal/register/files.h"
#include "internal/register/installer.h"

namespace registration {

namespace {

// Every folder a manifest of ours may be in: the known browsers' and the target folder.
std::vector<std::string> AllManifestDirs(const Options& o, const Environment& env) {
  std::vector<std::string> dirs = ManifestDirs(o, env, Browsers(o.platform));
  if (!o.target_dir.empty()) dirs.push_back(o.target_dir);
  return dirs;
}

// Where clean-up of empty folders above `dir` ends: at the configuration folder the user chose,
// else at the home folder.
std::string StopFor(const std::string& dir, const Environment& env) {
  auto below = [&](const std::string& root) { return dir.starts_with(root + "/"); };
  if (env.config_home != config::JoinPath({env.home, ".config"}) && below(env.config_home)) {
    return env.config_home;
  }
  if (below(env.home)) return env.home;
  return dir.substr(0, dir.rfind('/'));
}

// The manifests in the known folders, under any name, that name `host`.
std::vector<std::string> ManifestsNaming(const std::string& host, const Options& o,
                                         const Environment& env) {
  std::vector<std::string> found;
  for (const std::string& dir : AllManifestDirs(o, env)) {
    for (const std::string& n : platform::ListDir(dir)) {
      if (!n.ends_with(".json")) continue;
      std::string path = config::JoinPath({dir, n});
      Result<std::string> named = ReadManifestHost(path);
      if (named && *named == host) found.push_back(path);
    }
  }
  return found;
}

bool RemoveFile(const std::string& path, const std::string& stop, const Options& o,
                const Output& out) {
  if (o.dry_run) {
    out.say("would remove " + path);
    return true;
  }
  if (Result<void> removed = platform::RemoveFile(path); !removed) {
    out.warn(removed.error().text);
    return false;
  }
  out.say("removed " + path);
  for (const std::string& dir : RemoveEmptyDirs(path.substr(0, path.rfind('/')), stop)) {
    out.say("removed empty folder " + dir);
  }
  return true;
}

}  // namespace

Result<std::string> ReadManifestHost(const std::string& manifest) {
  Result<std::string> text =
      platform::ReadSmallFile(manifest, kMaxManifestSize, platform::Follow::kLinks);
  if (!text) return text.error();
  Result<std::string> host = ManifestHostPath(*text);
  if (!host) return Error{manifest + ": " + host.error().text};
  return host;
}

Status Uninstall(const Options& o, const Environment& env, const Output& out) {
  Result<Target> target = ResolveTarget(o);
  if (!target) {
    out.warn(target.error().text);
    return Status::kRefused;
  }
  const std::vector<const Browser*>* named = &target->named;
  const Layout* layout = &target->layout;
  std::vector<std::string> dirs;
  if (named->empty() && o.target_dir.empty()) {
    dirs = AllManifestDirs(o, env);
  } else {
    dirs = ManifestDirs(o, env, *named);
    if (!o.target_dir.empty()) dirs.push_back(o.target_dir);
  }
  bool ok = true;
  bool any = false;
  std::vector<std::string> removed;
  for (const std::string& dir : dirs) {
    std::string manifest = config::JoinPath({dir, o.name + ".json"});
    if (!Exists(manifest)) continue;
    any = true;
    Result<std::string> host = ReadManifestHost(manifest);
    if (!host) {
      out.warn("left " + manifest + ": " + host.error().text);
    } else if (*host != layout->host_path) {
      out.warn("left " + manifest + ": it names another host, " + *host);
    } else {
      ok = RemoveFile(manifest, StopFor(dir, env), o, out) && ok;
      removed.push_back(manifest);
    }
  }
  if (Exists(layout->host_path)) {
    any = true;
    std::vector<std::string> users = ManifestsNaming(layout->host_path, o, env);
    // A dry run still sees the manifests it would have removed.
    std::erase_if(users, [&](const std::string& m) {
      return std::find(removed.begin(), removed.end(), m) != removed.end();
    });
    if (!users.empty()) {
      out.say("kept " + layout->host_path + ": " + users.front() + " still names it");
    } else {
      ok = RemoveFile(layout->host_path, env.home, o, out) && ok;
    }
  }
  if (!any) out.say("nothing to remove for " + o.name);
  return ok ? Status::kOk : Status::kFailed;
}

}  // namespace registration
