#include "internal/register/browsers.h"

#include "internal/config/paths.h"
#include "internal/platform/system.h"

namespace registration {

namespace {

// The folders are the browsers' own: the user data folder (which holds NativeMessagingHosts) as the
// vendor's documentation or source names it. A browser whose folder on a platform could not be
// confirmed there has none on it (""), and is not offered on that platform. On Windows the keys
// are those the vendor's documentation or source names; one key serves every channel of a
// browser, and Edge and Chromium fall back on the keys after their own. The Windows folders only
// show whether the browser is installed.
constexpr Browser kBrowsers[] = {
    {"chrome",
     "Google Chrome",
     Family::kChromium,
     "Google/Chrome",
     "Google Chrome.app",
     "google-chrome",
     {"google-chrome", "google-chrome-stable"},
     "com.google.Chrome",
     "",
     {"Google/Chrome", "", ""},
     "Google/Chrome"},
    {"chrome-beta",
     "Google Chrome Beta",
     Family::kChromium,
     "Google/Chrome Beta",
     "Google Chrome Beta.app",
     "google-chrome-beta",
     {"google-chrome-beta", ""},
     "",
     "",
     {"Google/Chrome", "", ""},
     "Google/Chrome Beta"},
    {"chrome-dev",
     "Google Chrome Dev",
     Family::kChromium,
     "",
     "",
     "google-chrome-unstable",
     {"google-chrome-unstable", ""},
     "",
     "",
     {"Google/Chrome", "", ""},
     "Google/Chrome Dev"},
    {"chrome-canary",
     "Google Chrome Canary",
     Family::kChromium,
     "Google/Chrome Canary",
     "Google Chrome Canary.app",
     "",
     {"", ""},
     "",
     "",
     {"Google/Chrome", "", ""},
     "Google/Chrome SxS"},
    {"chrome-for-testing",
     "Google Chrome for Testing",
     Family::kChromium,
     "Google/Chrome for Testing",
     "Google Chrome for Testing.app",
     "google-chrome-for-testing",
     {"", ""},
     "",
     "",
     {"", "", ""},
     ""},
    {"chromium",
     "Chromium",
     Family::kChromium,
     "Chromium",
     "Chromium.app",
     "chromium",
     {"chromium", "chromium-browser"},
     "org.chromium.Chromium",
     "chromium",
     {"Chromium", "Google/Chrome", ""},
     "Chromium"},
    {"edge",
     "Microsoft Edge",
     Family::kChromium,
     "Microsoft Edge",
     "Microsoft Edge.app",
     "microsoft-edge",
     {"microsoft-edge", "microsoft-edge-stable"},
     "com.microsoft.Edge",
     "",
     {"Microsoft/Edge", "Chromium", "Google/Chrome"},
     "Microsoft/Edge"},
    {"edge-beta",
     "Microsoft Edge Beta",
     Family::kChromium,
     "Microsoft Edge Beta",
     "Microsoft Edge Beta.app",
     "",
     {"", ""},
     "",
     "",
     {"Microsoft/Edge", "Chromium", "Google/Chrome"},
     "Microsoft/Edge Beta"},
    {"edge-dev",
     "Microsoft Edge Dev",
     Family::kChromium,
     "Microsoft Edge Dev",
     "Microsoft Edge Dev.app",
     "",
     {"", ""},
     "",
     "",
     {"Microsoft/Edge", "Chromium", "Google/Chrome"},
     "Microsoft/Edge Dev"},
    {"edge-canary",
     "Microsoft Edge Canary",
     Family::kChromium,
     "Microsoft Edge Canary",
     "Microsoft Edge Canary.app",
     "",
     {"", ""},
     "",
     "",
     {"Microsoft/Edge", "Chromium", "Google/Chrome"},
     "Microsoft/Edge SxS"},
    {"brave",
     "Brave",
     Family::kChromium,
     "BraveSoftware/Brave-Browser",
     "Brave Browser.app",
     "BraveSoftware/Brave-Browser",
     {"brave-browser", "brave"},
     "com.brave.Browser",
     "brave",
     {"", "", ""},
     ""},
    {"brave-beta",
     "Brave Beta",
     Family::kChromium,
     "",
     "",
     "BraveSoftware/Brave-Browser-Beta",
     {"brave-browser-beta", ""},
     "",
     "",
     {"", "", ""},
     ""},
    {"brave-nightly",
     "Brave Nightly",
     Family::kChromium,
     "",
     "",
     "BraveSoftware/Brave-Browser-Nightly",
     {"brave-browser-nightly", ""},
     "",
     "",
     {"", "", ""},
     ""},
    {"vivaldi",
     "Vivaldi",
     Family::kChromium,
     "Vivaldi",
     "Vivaldi.app",
     "vivaldi",
     {"vivaldi", "vivaldi-stable"},
     "com.vivaldi.Vivaldi",
     "vivaldi",
     {"", "", ""},
     ""},
    {"firefox",
     "Firefox",
     Family::kFirefox,
     "Mozilla",
     "Firefox.app",
     ".mozilla",
     {"firefox", "firefox-esr"},
     "",
     "",
     {"Mozilla", "", ""},
     "Mozilla/Firefox"},
};

// A variable of the environment as a path with '/', cleaned; "" when unset or not absolute.
std::string AbsoluteVariable(const char* name, Platform platform) {
  std::string path = SlashPath(platform, platform::Environment(name).value_or(""));
  return IsAbsolutePath(platform, path) ? config::CleanPath(path) : "";
}

}  // namespace

Result<Platform> ParsePlatform(std::string_view text) {
  if (HostPlatform() == Platform::kWindows) {
    if (text == "windows") return Platform::kWindows;
    return Error{"unknown platform \"" + std::string(text) + "\" (windows)"};
  }
  if (text == "macos") return Platform::kMacOS;
  if (text == "linux") return Platform::kLinux;
  return Error{"unknown platform \"" + std::string(text) + "\" (macos or linux)"};
}

Result<Environment> Environment::FromProcess() {
  Environment env;
  env.path = platform::Environment("PATH").value_or("");
  if (HostPlatform() == Platform::kWindows) {
    env.local_app_data = AbsoluteVariable("LOCALAPPDATA", Platform::kWindows);
    if (env.local_app_data.empty()) return Error{"%LOCALAPPDATA% is not set to an absolute path"};
    Result<std::string> install = config::GetInstallDir();
    if (!install) return install.error();
    env.install_dir = SlashPath(Platform::kWindows, *install);
    env.app_data = AbsoluteVariable("APPDATA", Platform::kWindows);
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"}) {
      std::string dir = AbsoluteVariable(name, Platform::kWindows);
      if (!dir.empty() && (env.program_files.empty() || env.program_files[0] != dir)) {
        env.program_files.push_back(dir);
      }
    }
    return env;
  }
  env.home = AbsoluteVariable("HOME", Platform::kLinux);
  if (env.home.empty()) return Error{"$HOME is not set to an absolute path"};
  const std::string xdg = AbsoluteVariable("XDG_CONFIG_HOME", Platform::kLinux);
  env.config_home = xdg.empty() ? config::JoinPath({env.home, ".config"}) : xdg;
  return env;
}

bool HasFolder(Platform platform, const Browser& b) {
  switch (platform) {
    case Platform::kMacOS:
      return !b.mac_dir.empty();
    case Platform::kLinux:
      return !b.linux_dir.empty();
    case Platform::kWindows:
      return !b.windows_keys[0].empty();
  }
  return false;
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
  switch (platform) {
    case Platform::kMacOS:
      return config::JoinPath(
          {env.home, "Library/Application Support", b.mac_dir, "NativeMessagingHosts"});
    case Platform::kLinux:
      if (b.family == Family::kFirefox) {
        return config::JoinPath({env.home, b.linux_dir, "native-messaging-hosts"});
      }
      return config::JoinPath({env.config_home, b.linux_dir, "NativeMessagingHosts"});
    case Platform::kWindows:
      return config::JoinPath({env.install_dir, "manifests", b.windows_keys[0]});
  }
  return "";
}

std::vector<std::string> RegistryKeys(Platform platform, const Browser& b, std::string_view name) {
  std::vector<std::string> keys;
  if (platform != Platform::kWindows) return keys;
  for (std::string_view vendor : b.windows_keys) {
    if (vendor.empty()) break;
    keys.push_back("Software\\" + NativePath(platform, vendor) + "\\NativeMessagingHosts\\" +
                   std::string(name));
  }
  return keys;
}

}  // namespace registration
