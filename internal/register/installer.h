// Registering the host with the user's browsers: installing the host and its manifests, removing
// them again, and showing what is registered (internal/doctor checks a registration). Nothing here
// prints: lines for people go to Output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/register/browsers.h"

namespace registration {

inline constexpr char kDefaultName[] = "com.wexo.host";
inline constexpr char kDefaultDescription[] = "Wexo native messaging host";
// The extension the host serves until the published id is set here: for now the id of the test
// extension in tests/browser/extension (fixed by the key in its manifest).
inline constexpr char kDefaultExtensionId[] = "fcobmboopjnbplechnhddmgeadpfjdje";
inline constexpr char kDefaultFirefoxId[] = "wexo@wexo.app";

struct Options {
  Platform platform = HostPlatform();
  std::string name = kDefaultName;
  std::string description = kDefaultDescription;
  std::string host;  // the host executable to install, an absolute path
  std::vector<std::string> extension_ids{kDefaultExtensionId};  // ids or exact origins
  std::vector<std::string> firefox_ids{kDefaultFirefoxId};
  std::vector<std::string> browsers;  // keys or "all"; empty: every browser that is found
  std::string core;                   // a proxy core to put at bin/xray; empty: none
  bool copy_core = false;             // copy the core rather than link to it (always on Windows)
  bool dry_run = false;               // say what would be done, change nothing
  // A manifest folder of a browser we do not list, absolute, and the manifest form it reads.
  // Empty: none. With it, only the browsers named in `browsers` are used besides it. Not on
  // Windows, where browsers look manifests up in the registry.
  std::string target_dir;
  Family flavor = Family::kChromium;
  bool json = false;  // the doctor's report as JSON
  // How a person runs this program, for the commands in advice: "wexo-register" when the shell
  // finds it so, else its path.
  std::string program = "wexo-register";
};

// `say` receives one line (or, for a manifest shown by a dry run, one block) per action; `warn`
// receives refusals, errors and notes.
struct Output {
  std::function<void(const std::string&)> say;
  std::function<void(const std::string&)> warn;
};

// kRefused: the request was refused before anything was written; kFailed: something could not
// be done (nothing found, a file not written).
enum class Status { kOk = 0, kFailed = 1, kRefused = 2 };

// Copies the host into <install>/bin, writes a manifest for every chosen browser and, when asked,
// puts the core at <install>/bin/xray. On Windows each manifest goes to its folder under
// <install>/manifests (see ManifestDir), and the browsers' registry key is set to name it; the
// core is always copied there, as a link would need a privilege.
Status Install(const Options& o, const Environment& env, const Output& out);

// Removes the manifests called <name>.json that name our installed host from every known folder
// (or those of the named browsers), then the installed host unless a manifest still names it,
// then the folders that became empty. On Windows also the registry keys that name our manifests,
// and the keys above them that became empty. Never touches the core, configurations or logs.
Status Uninstall(const Options& o, const Environment& env, const Output& out);

// One line per browser (registered or not, and whether its host runs), one for the installed
// host and one for the core.
Status List(const Options& o, const Environment& env, const Output& out);

// Shared by the three actions. The paths have '/', also on Windows.
struct Layout {
  std::string install_dir;  // <home>/Library/Application Support/Wexo; %LOCALAPPDATA%/Wexo
  std::string host_path;    // <install>/bin/wexo-host (wexo-host.exe)
  std::string core_path;    // <install>/bin/xray (xray.exe)
};
Result<Layout> GetLayout();

// What --uninstall and --list start from: the host name checked, the browsers named in the
// options (empty: none named) and the install layout.
struct Target {
  std::vector<const Browser*> named;
  Layout layout;
};
Result<Target> ResolveTarget(const Options& o);

// The host that the manifest file `manifest` names: its "path", with '/' (SlashPath); on Windows
// one relative to the manifest's folder, as browsers there take it, made absolute against it.
Result<std::string> ReadManifestHost(Platform platform, const std::string& manifest);

// The browsers named in o.browsers ("all" for every one), without repeats; refuses unknown keys.
Result<std::vector<const Browser*>> NamedBrowsers(const Options& o);

// The manifest folders of `browsers`, without repeats. Brave on macOS is reported to read
// Chrome's folder, so Chrome's folder comes with it there.
std::vector<std::string> ManifestDirs(const Options& o, const Environment& env,
                                      const std::vector<const Browser*>& browsers);

// One folder that a browser reads manifests from: a browser's we know, or o.target_dir.
struct Place {
  std::string key;    // the browser's key, or "target"
  std::string title;  // the browser's name, or "the folder given with --target-dir"
  Family family = Family::kChromium;
  std::string dir;
  const Browser* browser = nullptr;  // null for o.target_dir
  // Windows: the registry keys the browser looks the host up in, in its order (RegistryKeys);
  // the first is ours, and `dir` the folder of the manifest it names.
  std::vector<std::string> registry_keys;
};
// The places of `browsers`, then o.target_dir when given.
std::vector<Place> Places(const Options& o, const Environment& env,
                          const std::vector<const Browser*>& browsers);

// Where the browser of `place` finds the host's manifest: on macOS and Linux <dir>/<name>.json;
// on Windows the file that the first of its registry keys that exists names.
struct Registration {
  std::string key;       // Windows: that key, "HKCU\..." (platform::UserKeyName); "": none
  std::string manifest;  // the manifest's path, with '/'; "" when no key names a usable one
  std::string error;     // why the key names no manifest a browser takes: it cannot be read, or
                         // its value is not an absolute path; "" when it does
};
Registration FindRegistration(const Options& o, const Place& place);

// `path` as people read it on o.platform: with '\' on Windows (NativePath).
std::string Shown(const Options& o, std::string_view path);

}  // namespace registration
