#include <algorithm>
#include <chrono>

#include "internal/config/paths.h"
#include "internal/platform/registry.h"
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

// What a browser finds through `reg`: "registered: [<key> -> ]<manifest> -> <host>", "not
// registered", or "not working: <why>".
std::string RegistrationState(const Options& o, const Registration& reg) {
  if (!reg.error.empty()) return "not working: " + reg.error;
  const std::string& manifest = reg.manifest;
  const std::string via = reg.key.empty() ? "" : reg.key + " -> ";
  if (reg.key.empty() && o.platform == Platform::kWindows) return "not registered";
  if (!Exists(manifest)) {
    if (reg.key.empty()) return "not registered";
    return "not working: " + reg.key + " names " + Shown(o, manifest) + ", which is missing";
  }
  Result<std::string> host = ReadManifestHost(o.platform, manifest);
  if (!host) return "not working: " + host.error().text;
  if (!IsExecutableFile(*host)) {
    return "not working: " + Shown(o, manifest) + " names " + Shown(o, *host) +
           ", which is missing or not executable";
  }
  return "registered: " + via + Shown(o, manifest) + " -> " + Shown(o, *host);
}

}  // namespace

Registration FindRegistration(const Options& o, const Place& place) {
  if (o.platform != Platform::kWindows || place.registry_keys.empty()) {
    return {"", config::JoinPath({place.dir, o.name + ".json"}), ""};
  }
  for (const std::string& key : place.registry_keys) {
    Result<std::optional<std::string>> value = platform::ReadUserKeyDefault(key);
    const std::string name = platform::UserKeyName(key);
    if (!value) return {name, "", value.error().text};
    if (!value->has_value()) continue;
    if (!IsAbsolutePath(o.platform, **value)) {
      return {name, "",
              name + " names \"" + **value +
                  "\", which is not an absolute path (the browser reports \"Path to native "
                  "messaging host manifest must be absolute.\")"};
    }
    return {name, config::CleanPath(SlashPath(o.platform, **value)), ""};
  }
  return {};
}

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
    out.say(Label(p.key) + RegistrationState(o, FindRegistration(o, p)));
  }
  out.say(Label("host") +
          (IsExecutableFile(layout->host_path) ? "installed: " : "not installed: ") +
          Shown(o, layout->host_path));
  if (!Exists(layout->core_path)) {
    out.say(Label("core") + "not installed: " + Shown(o, layout->core_path));
    return Status::kOk;
  }
  Result<std::string> version = CheckCore(layout->core_path, kCoreCheckTimeout);
  if (!version) {
    out.say(Label("core") + "not working: " + version.error().text);
  } else {
    out.say(Label("core") + "installed: " + Shown(o, layout->core_path) +
            (version->empty() ? "" : " (" + *version + ")"));
  }
  return Status::kOk;
}

}  // namespace registration
