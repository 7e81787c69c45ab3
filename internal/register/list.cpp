#include <algorithm>
#include <chrono>

#include "internal/config/paths.h"
#include "internal/register/core_check.h"
#include "internal/register/files.h"
#include "internal/register/installer.h"

namespace registration {

namespace {

std::string Label(std::string_view key) {
  std::string label(key);
  label.resize(std::max<size_t>(label.size() + 1, 20), ' ');
  return label;
}

std::string ManifestState(const std::string& manifest) {
  if (!Exists(manifest)) return "not registered";
  Result<std::string> host = ReadManifestHost(manifest);
  if (!host) return "not working: " + host.error().text;
  if (!IsExecutableFile(*host)) {
    return "not working: " + manifest + " names " + *host + ", which is missing or not executable";
  }
  return "registered: " + manifest + " -> " + *host;
}

}  // namespace

Status List(const Options& o, const Environment& env, const Output& out) {
  Result<Target> target = ResolveTarget(o);
  if (!target) {
    out.warn(target.error().text);
    return Status::kRefused;
  }
  const std::vector<const Browser*>* named = &target->named;
  const Layout* layout = &target->layout;
  std::vector<const Browser*> browsers = *named;
  if (browsers.empty() && o.target_dir.empty()) browsers = Browsers(o.platform);
  for (const Place& p : Places(o, env, browsers)) {
    std::string manifest = config::JoinPath({p.dir, o.name + ".json"});
    out.say(Label(p.key) + ManifestState(manifest));
  }
  out.say(Label("host") +
          (IsExecutableFile(layout->host_path) ? "installed: " : "not installed: ") +
          layout->host_path);
  if (!Exists(layout->core_path)) {
    out.say(Label("core") + "not installed: " + layout->core_path);
    return Status::kOk;
  }
  Result<std::string> version = CheckCore(layout->core_path, kCoreCheckTimeout);
  if (!version) {
    out.say(Label("core") + "not working: " + version.error().text);
  } else {
    out.say(Label("core") + "installed: " + layout->core_path +
            (version->empty() ? "" : " (" + *version + ")"));
  }
  return Status::kOk;
}

}  // namespace registration
