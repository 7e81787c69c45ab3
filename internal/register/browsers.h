// The browsers we register the host with: where each one reads user-level host manifests on macOS
// and Linux, in which registry keys it looks them up on Windows, and whether it seems installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/register/manifest.h"
#include "internal/register/system_paths.h"

namespace registration {

// The platforms this build writes the layout of, by the names --platform takes: "macos" or
// "linux" on macOS and Linux, "windows" on Windows (whose layout needs its registry).
Result<Platform> ParsePlatform(std::string_view text);

// What the folders and the search for browsers depend on, read once from the environment.
struct Environment {
  std::string home;         // $HOME, absolute and cleaned; "" on Windows
  std::string config_home;  // $XDG_CONFIG_HOME when set and absolute, else $HOME/.config
  std::string path;         // $PATH, for finding browsers' executables on Linux
  // Prefix of the machine-wide places looked at (/Applications, /snap/bin, /var/lib/flatpak):
  // empty for the real ones, a folder for tests.
  std::string system_root;
  // Windows, each with '/' and cleaned: %LOCALAPPDATA%, the install folder under it
  // (config::GetInstallDir), %APPDATA% ("" when unset or relative), and %ProgramFiles% and
  // %ProgramFiles(x86)% (those set and absolute), where browsers for every user are installed.
  std::string local_app_data;
  std::string install_dir;
  std::string app_data;
  std::vector<std::string> program_files;

  // Fails when HOME (on Windows %LOCALAPPDATA%) is unset or not absolute.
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
  // Windows: the vendors' keys below HKCU\Software whose NativeMessagingHosts key it looks the
  // host up in, in its order ("Microsoft/Edge", then "Chromium", "Google/Chrome"; "": none). We
  // write the first.
  std::string_view windows_keys[3];
  // Windows: its own folder, under %LOCALAPPDATA% (Firefox: %APPDATA%); "" when none is known.
  std::string_view windows_dir;
};

// Whether we know where `b` reads user-level manifests on `platform`: its folder, or on Windows
// its registry key.
bool HasFolder(Platform platform, const Browser& b);
// Every browser we know a folder of on `platform`, in a fixed order: each vendor's stable build
// first, then its other channels; Firefox last.
std::vector<const Browser*> Browsers(Platform platform);
// Their keys for people: "chrome, chrome-beta, ..., firefox, all".
std::string BrowserKeys(Platform platform);
// The browser with this key, or nullptr.
const Browser* FindBrowser(std::string_view key);

// The folder the browser reads user-level host manifests from; "" when HasFolder is false. On
// Windows, where a registry key names the manifest, the folder we keep it in for the key we write:
// <install>/manifests/<vendor> ("<install>/manifests/Google/Chrome"), one for each key, as every
// browser that reads a key reads the same file.
std::string ManifestDir(Platform platform, const Browser& b, const Environment& env);

// Windows: the registry keys below HKEY_CURRENT_USER in which `b` looks up the host `name`, in its
// order ("Software\Microsoft\Edge\NativeMessagingHosts\<name>", then Chromium's and
// Chrome's); the first is the one we write. None elsewhere, or when HasFolder is false.
std::vector<std::string> RegistryKeys(Platform platform, const Browser& b, std::string_view name);

struct Detection {
  enum Kind { kAbsent, kInstalled, kSandboxed } kind = kAbsent;
  std::string evidence;  // what showed it: a folder, an executable, "Flatpak <folder>"
};

// Whether `b` seems installed: its configuration folder exists with something in it besides the
// manifest folder, or its application or executable is found. A Chromium-family browser found
// only as a Flatpak or Snap build, which cannot start native hosts, is kSandboxed. On Windows: its
// user data folder (Firefox's: its profiles' folder under %APPDATA%) holds something, or its
// Application folder is in %LOCALAPPDATA% or a Program Files folder (Firefox: "Mozilla Firefox").
Detection Detect(Platform platform, const Browser& b, const Environment& env);

}  // namespace registration
