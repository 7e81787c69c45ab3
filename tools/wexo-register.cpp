// wexo-register: installs wexo-host for the current user and registers it with the browsers as
// their native-messaging host; --uninstall takes it away again, --list shows the state. Run
// `wexo-register --help` for the options. Two more are left out of the help, for tests:
// --platform macos|linux writes the other platform's layout, --system-root DIR looks for
// machine-wide things (/Applications, /snap/bin, /var/lib/flatpak) under DIR.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/sys.h"
#include "internal/base/version.h"
#include "internal/config/paths.h"
#include "internal/doctor/doctor.h"
#include "internal/register/installer.h"

namespace {

using registration::Status;

// The usage text, in two parts around the default extension id.
constexpr char kUsage[] =
    "Usage: wexo-register [OPTION]...\n"
    "Installs wexo-host under ~/Library/Application Support/Wexo/bin and registers it as a native\n"
    "messaging host with this user's browsers.\n"
    "\n"
    "  --browser NAME      a browser (--help lists them) or all; repeatable; by default every\n"
    "                      browser that seems installed\n"
    "  --target-dir DIR    also (or, without --browser, only) the manifest folder DIR, for a\n"
    "                      browser not listed; needs --flavor\n"
    "  --flavor FLAVOR     the manifest form the browser of --target-dir reads: chrome\n"
    "                      (allowed_origins) or firefox (allowed_extensions)\n"
    "  --host PATH         the wexo-host executable to install (default: the one beside this "
    "program)\n"
    "  --name NAME         host name (default com.wexo.host)\n"
    "  --description TEXT  the manifests' description\n"
    "  --extension-id ID   Chrome-family extension id or its chrome-extension://ID/ origin;\n"
    "                      repeatable; without it, the test extension's id is registered\n"
    "                      (tests/browser/extension): ";
constexpr char kUsageRest[] =
    "\n"
    "  --firefox-id ID     Firefox add-on id; repeatable (default wexo@wexo.app)\n"
    "  --core PATH         link this proxy core as bin/xray, once its -version names Xray\n"
    "                      or V2Ray\n"
    "  --copy-core         copy the core given with --core instead of linking to it\n"
    "  --dry-run           print what would be written (paths and contents), write nothing\n"
    "  --uninstall         remove the manifests and the installed host (never the core,\n"
    "                      configurations or logs)\n"
    "  --list              show which browsers are registered and whether the core runs\n"
    "  --doctor            check every browser found: its manifest, a start of the host the way\n"
    "                      the browser starts it, the core, and the ends of the logs\n"
    "  --json              with --doctor: the report as JSON\n"
    "  --version           show the version\n"
    "  --help              show this text\n"
    "\n"
    "Exit status: 0 done, 1 failed or nothing found (--doctor: a check failed), 2 refused\n"
    "(nothing written).\n";

enum class Action { kInstall, kUninstall, kList, kDoctor };

struct Args {
  registration::Options options;
  std::string system_root;
  Action action = Action::kInstall;
  bool help = false;
  bool version = false;
  bool flavor_given = false;
};

constexpr char kProgram[] = "wexo-register";

// How a person runs this program: its bare name when the first of that name on PATH is this
// very file, else its full path (the build folder is on nobody's PATH).
std::string ProgramCommand() {
  const std::string dir = sys::ExecutableDir();
  if (dir.empty()) return kProgram;
  std::string self = dir + "/" + kProgram;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.empty()) continue;
    std::string candidate = std::string(entry) + "/" + kProgram;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    char real[PATH_MAX];
    return ::realpath(candidate.c_str(), real) && self == real ? kProgram : self;
  }
  return self;
}

void Say(const std::string& line) { std::printf("%s\n", line.c_str()); }
void Warn(const std::string& line) { std::fprintf(stderr, "wexo-register: %s\n", line.c_str()); }

// Parses the command line into `args`; returns an error text for a usage error.
std::string Parse(int argc, char** argv, Args* args) {
  registration::Options& o = args->options;
  bool ext_given = false, firefox_given = false, action_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    bool inline_value = arg.starts_with("--") && eq != std::string_view::npos;
    if (inline_value) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto take = [&]() -> bool {
      if (inline_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto flag = [&](bool* target) {
      *target = true;
      return !inline_value;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      ok = flag(&args->help);
    } else if (arg == "--version") {
      ok = flag(&args->version);
    } else if (arg == "--dry-run") {
      ok = flag(&o.dry_run);
    } else if (arg == "--copy-core") {
      ok = flag(&o.copy_core);
    } else if (arg == "--json") {
      ok = flag(&o.json);
    } else if (arg == "--uninstall" || arg == "--list" || arg == "--doctor") {
      if (action_given) return "--uninstall, --list and --doctor exclude each other";
      action_given = true;
      args->action = arg == "--list"     ? Action::kList
                     : arg == "--doctor" ? Action::kDoctor
                                         : Action::kUninstall;
      ok = !inline_value;
    } else if (arg == "--target-dir" && (ok = take())) {
      o.target_dir = value;
    } else if (arg == "--flavor" && (ok = take())) {
      if (value != "chrome" && value != "firefox") {
        return "unknown flavor \"" + value + "\" (chrome or firefox)";
      }
      o.flavor =
          value == "firefox" ? registration::Family::kFirefox : registration::Family::kChromium;
      args->flavor_given = true;
    } else if (arg == "--browser" && (ok = take())) {
      o.browsers.push_back(value);
    } else if (arg == "--host" && (ok = take())) {
      o.host = value;
    } else if (arg == "--name" && (ok = take())) {
      o.name = value;
    } else if (arg == "--description" && (ok = take())) {
      o.description = value;
    } else if (arg == "--core" && (ok = take())) {
      o.core = value;
    } else if (arg == "--extension-id" && (ok = take())) {
      if (!ext_given) o.extension_ids.clear();
      ext_given = true;
      o.extension_ids.push_back(value);
    } else if (arg == "--firefox-id" && (ok = take())) {
      if (!firefox_given) o.firefox_ids.clear();
      firefox_given = true;
      o.firefox_ids.push_back(value);
    } else if (arg == "--system-root" && (ok = take())) {
      args->system_root = value;
    } else if (arg == "--platform" && (ok = take())) {
      Result<registration::Platform> p = registration::ParsePlatform(value);
      if (!p) return p.error().text;
      o.platform = *p;
    } else if (ok) {
      return "unknown argument \"" + std::string(arg) + "\"";
    }
    if (!ok) return "wrong use of " + std::string(arg);
  }
  if (o.copy_core && o.core.empty()) return "--copy-core needs --core PATH";
  if (!o.core.empty() && args->action != Action::kInstall) {
    return "--core goes with installing, not with --uninstall, --list or --doctor";
  }
  if (o.json && args->action != Action::kDoctor) return "--json goes with --doctor";
  if (args->flavor_given && o.target_dir.empty()) return "--flavor goes with --target-dir DIR";
  if (!o.target_dir.empty()) {
    if (!args->flavor_given) return "--target-dir needs --flavor chrome|firefox";
    if (o.target_dir.front() != '/') return "--target-dir needs an absolute folder";
    o.target_dir = config::CleanPath(o.target_dir);
  }
  return "";
}

}  // namespace

// An exception that nothing catches (memory running out) ends the tool through std::terminate,
// which names the exception on standard error.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  Args args;
  if (std::string usage = Parse(argc, argv, &args); !usage.empty()) {
    Warn(usage + " (see --help)");
    return static_cast<int>(Status::kRefused);
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    std::fputs(registration::kDefaultExtensionId, stdout);
    std::fputs(kUsageRest, stdout);
    std::printf("\nBrowsers: %s\n", registration::BrowserKeys(args.options.platform).c_str());
    return 0;
  }
  if (args.version) {
    std::printf("wexo-register %s\n", version::Text());
    return 0;
  }
  Result<registration::Environment> env = registration::Environment::FromProcess();
  if (!env) {
    Warn(env.error().text);
    return static_cast<int>(Status::kRefused);
  }
  env->system_root = args.system_root;
  registration::Options& o = args.options;
  if (o.host.empty()) {
    std::string dir = sys::ExecutableDir();
    if (!dir.empty()) o.host = dir + "/" + registration::kHostFileName;
  }
  o.program = ProgramCommand();
  registration::Output out{Say, Warn};
  Status status = Status::kOk;
  switch (args.action) {
    case Action::kInstall:
      status = registration::Install(o, *env, out);
      break;
    case Action::kUninstall:
      status = registration::Uninstall(o, *env, out);
      break;
    case Action::kList:
      status = registration::List(o, *env, out);
      break;
    case Action::kDoctor:
      status = doctor::Run(o, *env, out);
      break;
  }
  return static_cast<int>(status);
}
