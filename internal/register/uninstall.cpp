#include <algorithm>
#include <cerrno>

#include "internal/config/paths.h"
#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"
#include "internal/platform/registry.h"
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
// else at the home folder; on Windows at %LOCALAPPDATA%, which holds the install folder.
std::string StopFor(const std::string& dir, const Environment& env) {
  auto below = [&](const std::string& root) {
    return !root.empty() && dir.starts_with(root + "/");
  };
  if (below(env.local_app_data)) return env.local_app_data;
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
      Result<std::string> named = ReadManifestHost(o.platform, path);
      if (named && SamePath(o.platform, *named, host)) found.push_back(path);
    }
  }
  return found;
}

bool RemoveFile(const std::string& path, const std::string& stop, const Options& o,
                const Output& out) {
  if (o.dry_run) {
    out.say("would remove " + Shown(o, path));
    return true;
  }
  if (Result<void> removed = platform::RemoveFile(path); !removed) {
    out.warn(removed.error().text);
    return false;
  }
  out.say("removed " + Shown(o, path));
  for (const std::string& dir : RemoveEmptyDirs(path.substr(0, path.rfind('/')), stop)) {
    out.say("removed empty folder " + Shown(o, dir));
  }
  return true;
}

// Windows: removes the registry key `key` of ours, then each key above it that became empty, up
// to Software.
bool RemoveKey(const std::string& key, const Options& o, const Output& out) {
  const std::string name = platform::UserKeyName(key);
  if (o.dry_run) {
    out.say("would remove registry key " + name);
    return true;
  }
  if (Result<void> removed = platform::DeleteUserKey(key); !removed) {
    out.warn(removed.error().text);
    return false;
  }
  out.say("removed registry key " + name);
  for (std::string above = key.substr(0, key.rfind('\\'));
       above.find('\\') != std::string::npos && platform::DeleteUserKeyIfEmpty(above);
       above.resize(above.rfind('\\'))) {
    out.say("removed empty registry key " + platform::UserKeyName(above));
  }
  return true;
}

// Whether the manifest `manifest`, which exists, names our host; warns why it is left when not.
bool NamesOurHost(const std::string& manifest, const Layout& layout, const Options& o,
                  const Output& out) {
  Result<std::string> host = ReadManifestHost(o.platform, manifest);
  if (!host) {
    out.warn("left " + Shown(o, manifest) + ": " + host.error().text);
    return false;
  }
  if (!SamePath(o.platform, *host, layout.host_path)) {
    out.warn("left " + Shown(o, manifest) + ": it names another host, " + Shown(o, *host));
    return false;
  }
  return true;
}

struct Removal {
  bool ok = true;
  bool any = false;                  // something of ours, or named like it, was there
  std::vector<std::string> removed;  // the manifests removed (or, in a dry run, to remove)
};

// Windows: for each key we write (the first of each browser's), the key when it names the
// manifest we keep for it, and that manifest when it names our host. A key that names another
// file is left, as is one whose manifest is left.
void RemoveRegistrations(const Options& o, const Environment& env,
                         const std::vector<const Browser*>& browsers, const Layout& layout,
                         const Output& out, Removal* r) {
  std::vector<std::string> done;
  for (const Place& p : Places(o, env, browsers)) {
    if (p.registry_keys.empty()) continue;
    const std::string& key = p.registry_keys.front();
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    const std::string manifest = config::JoinPath({p.dir, o.name + ".json"});
    const bool file = Exists(manifest);
    const bool ours = file && NamesOurHost(manifest, layout, o, out);
    r->any = r->any || file;
    Result<std::optional<std::string>> value = platform::ReadUserKeyDefault(key);
    if (!value) {
      out.warn("left " + platform::UserKeyName(key) + ": " + value.error().text);
    } else if (value->has_value()) {
      r->any = true;
      if (!SamePath(o.platform, SlashPath(o.platform, **value), manifest)) {
        out.warn("left " + platform::UserKeyName(key) + ": it names " + **value + ", not " +
                 Shown(o, manifest));
      } else if (ours || !file) {
        r->ok = RemoveKey(key, o, out) && r->ok;
      }
    }
    if (ours) {
      r->ok = RemoveFile(manifest, StopFor(p.dir, env), o, out) && r->ok;
      r->removed.push_back(manifest);
    }
  }
}

// macOS and Linux: the manifest called <name>.json in each of `dirs` that names our host.
void RemoveManifests(const Options& o, const Environment& env, const std::vector<std::string>& dirs,
                     const Layout& layout, const Output& out, Removal* r) {
  for (const std::string& dir : dirs) {
    std::string manifest = config::JoinPath({dir, o.name + ".json"});
    if (!Exists(manifest)) continue;
    r->any = true;
    if (!NamesOurHost(manifest, layout, o, out)) continue;
    r->ok = RemoveFile(manifest, StopFor(dir, env), o, out) && r->ok;
    r->removed.push_back(manifest);
  }
}

}  // namespace

Result<std::string> ReadManifestHost(Platform platform, const std::string& manifest) {
  Result<std::string> text =
      platform::ReadSmallFile(manifest, kMaxManifestSize, platform::Follow::kLinks);
  if (!text) return text.error();
  Result<std::string> host = ManifestHostPath(*text);
  if (!host) return Error{NativePath(platform, manifest) + ": " + host.error().text};
  std::string path = SlashPath(platform, *host);
  if (platform == Platform::kWindows && !IsAbsolutePath(platform, path)) {
    path = config::JoinPath({manifest.substr(0, manifest.rfind('/')), path});
  }
  return path;
}

Status Uninstall(const Options& o, const Environment& env, const Output& out) {
  Result<Target> target = ResolveTarget(o);
  if (!target) {
    out.warn(target.error().text);
    return Status::kRefused;
  }
  const std::vector<const Browser*>* named = &target->named;
  const Layout* layout = &target->layout;
  const bool everywhere = named->empty() && o.target_dir.empty();
  Removal r;
  if (o.platform == Platform::kWindows) {
    RemoveRegistrations(o, env, everywhere ? Browsers(o.platform) : *named, *layout, out, &r);
  } else {
    std::vector<std::string> dirs;
    if (everywhere) {
      dirs = AllManifestDirs(o, env);
    } else {
      dirs = ManifestDirs(o, env, *named);
      if (!o.target_dir.empty()) dirs.push_back(o.target_dir);
    }
    RemoveManifests(o, env, dirs, *layout, out, &r);
  }
  if (Exists(layout->host_path)) {
    r.any = true;
    std::vector<std::string> users = ManifestsNaming(layout->host_path, o, env);
    // A dry run still sees the manifests it would have removed.
    std::erase_if(users, [&](const std::string& m) {
      return std::find(r.removed.begin(), r.removed.end(), m) != r.removed.end();
    });
    if (!users.empty()) {
      out.say("kept " + Shown(o, layout->host_path) + ": " + Shown(o, users.front()) +
              " still names it");
    } else {
      const std::string stop = o.platform == Platform::kWindows ? env.local_app_data : env.home;
      r.ok = RemoveFile(layout->host_path, stop, o, out) && r.ok;
    }
  }
  if (!r.any) out.say("nothing to remove for " + o.name);
  return r.ok ? Status::kOk : Status::kFailed;
}

}  // namespace registration
