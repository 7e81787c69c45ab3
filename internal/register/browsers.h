// The browsers we register the host with: where each one reads user-level host manifests on macOS
// and Linux, and whether it seems installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/register/manifest.h"

namespace registration {

enum class Platform { kMacOS, kLinux };

// The platform this program was built for.
Platform HostPlatform();
// "macos" or "linux".
Result<Platform> ParsePlatform(std::string_view text);

// What the folders and the search for browsers depend on, read once from the environment.
struct Environment {
  std::string home;         // $HOME, absolute and cleaned
  std::string config_home;  // $XDG_CONFIG_HOME when set and absolute, else $HOME/.config
  std::string path;         // $PATH, for finding browsers' executables on Linux
  // Prefix of the machine-wide places looked at (/Applications, /snap/bin, /var/lib/flatpak):
  // empty for the real ones, a folder for tests.
  std::string system_root;

  // Fails when HOME is unset or not absolute.
  static Result<Environment> FromProcess();
};

struct Browser {
  std::string_view key;    // as given to --browser: "chrome", "chromium", ...
  std::string_view title;  // for people: "Google Chrome"
  Family family;
  std::string_view mac_dir;       // under ~/Library/Application Support; "" when none is known
  std::string_view mac_app;       // the application bundle's name
  std::string_view linux_dir;     // under the config home (or under $HOME for Firefox); "": none
  std::string_view linux_exe[2];  // names looked up on PATH ("": none)
  std::string_view flatpak_id;    // Flatpak application id, Chromium family only
  std::string_view snap_name;     // Snap name, Chromium family only
};

// Whether we know the folder in which `b` reads user-level manifests on `platform`.
bool HasFolder(Platform platform, const Browser& b);
// Every browser we know a folder of on `platform`, in a fixed order: each vendor's stable build
// first, then its other channels; Firefox last.
std::vector<const Browser*> Browsers(Platform platform);
// Their keys for people: "chrome, chrome-beta, ..., firefox, all".
std::string BrowserKeys(Platform platform);
// The browser with this key, or nullptr.
const Browser* FindBrowser(std::string_view key);

// The folder the browser reads user-level host manifests from; "" when HasFolder is false.
std::string ManifestDir(Platform platform, const Browser& b, const Environment& env);

struct Detection {
  enum Kind { kAbsent, kInstalled, kSandboxed } kind = kAbsent;
  std::string evidence;  // what showed it: a folder, an executable, "Flatpak <folder>"
};

// Whether `b` seems installed: its configuration folder exists with something in it besides the
// manifest folder, or its application or executable is found. A Chromium-family browser found
// only as a Flatpak or Snap build, which cannot start native hosts, is kSandboxed.
Detection Detect(Platform platform, const Browser& b, const Environment& env);

}  // namespace registration
