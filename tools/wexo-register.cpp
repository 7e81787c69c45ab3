// wexo-register: installs wexo-host for the current user and registers it with the browsers as
// their native-messaging host; --uninstall takes it away again, --list shows the state. Run
// `wexo-register --help` for the options. Two more are left out of the help, for tests:
// --platform macos|linux writes the other platform's layout (on Windows only "windows" is taken),
// --system-root DIR looks for machine-wide things (/Applications, /snap/bin, /var/lib/flatpak)
// under DIR.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/version.h"
#include "internal/config/paths.h"
#include "internal/doctor/doctor.h"
#include "internal/platform/file_system.h"
#include "internal/platform/host_process.h"
#include "internal/platform/sys.h"
#include "internal/platform/system.h"
#include "internal/register/installer.h"

namespace {

using registration::HostPlatform;
using registration::Platform;
using registration::Status;

constexpr bool kWindows = HostPlatform() == Platform::kWindows;

enum class Action { kInstall, kUninstall, kList, kDoctor };

struct Args {
  registration::Options options;
  std::string system_root;
  Action action = Action::kInstall;
  bool help = false;
  bool version = false;
  bool flavor_given = false;
  bool action_given = false;   // one of --uninstall, --list, --doctor
  bool ext_given = false;      // --extension-id: the default id is replaced
  bool firefox_given = false;  // --firefox-id: likewise
};

constexpr char kProgram[] = "wexo-register";
// Its file's name, and what separates the folders of PATH.
constexpr const char* kProgramFile = kWindows ? "wexo-register.exe" : kProgram;
constexpr char kPathSeparator = kWindows ? ';' : ':';

// This program's folder, with '/'; "" when it cannot be told.
std::string ProgramDir() {
  return registration::SlashPath(HostPlatform(), platform::ExecutableDir());
}

// How a person runs this program: its bare name when the first of that name on PATH is this
// very file, else its full path (the build folder is on nobody's PATH).
std::string ProgramCommand() {
  const std::string dir = ProgramDir();
  if (dir.empty()) return kProgram;
  std::string self = dir + "/" + kProgramFile;
  std::string shown = registration::NativePath(HostPlatform(), self);
  const std::string path = platform::Environment("PATH").value_or("");
  std::string_view rest = path;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(kPathSeparator));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.empty()) continue;
    std::string candidate =
        registration::SlashPath(HostPlatform(), std::string(entry) + "/" + kProgramFile);
    if (!platform::MayExecute(candidate)) continue;
    std::string real = registration::SlashPath(HostPlatform(), platform::RealPath(candidate));
    return registration::SamePath(HostPlatform(), self, real) ? kProgram : shown;
  }
  return shown;
}

void Say(const std::string& line) { std::printf("%s\n", line.c_str()); }
void Warn(const std::string& line) { std::fprintf(stderr, "wexo-register: %s\n", line.c_str()); }

// One command-line option: what it is called, the name of its value (null for a switch), its
// lines in --help (empty: left out of the help), and what it does to the arguments; `apply`
// returns an error text, or "".
using Apply = std::function<std::string(Args* args, const std::string& value)>;
struct Option {
  const char* name;
  const char* value;
  std::string help;
  Apply apply;
};

// An option that sets one text of the options to its value.
Apply Sets(std::string registration::Options::*field) {
  return [field](Args* args, const std::string& value) {
    args->options.*field = value;
    return std::string();
  };
}

// A switch that turns on `*field`.
Apply TurnsOn(bool registration::Options::*field) {
  return [field](Args* args, const std::string&) {
    args->options.*field = true;
    return std::string();
  };
}

std::string SetAction(Args* args, Action action) {
  if (args->action_given) return "--uninstall, --list and --doctor exclude each other";
  args->action_given = true;
  args->action = action;
  return "";
}

// A repeatable option whose first use replaces the default list.
std::string AddId(std::vector<std::string>* ids, bool* given, const std::string& value) {
  if (!*given) ids->clear();
  *given = true;
  ids->push_back(value);
  return "";
}

std::string SetFlavor(Args* args, const std::string& value) {
  if (value != "chrome" && value != "firefox") {
    return "unknown flavor \"" + value + "\" (chrome or firefox)";
  }
  args->options.flavor =
      value == "firefox" ? registration::Family::kFirefox : registration::Family::kChromium;
  args->flavor_given = true;
  return "";
}

std::string SetPlatform(Args* args, const std::string& value) {
  Result<registration::Platform> p = registration::ParsePlatform(value);
  if (!p) return p.error().text;
  args->options.platform = *p;
  return "";
}

// Every option, in the order of --help. Lines after the first of a help text are indented to
// the column of the first.
const std::vector<Option>& OptionTable() {
  using A = Args*;
  using V = const std::string&;
  using O = registration::Options;
  static const std::vector<Option> options{
      {"--browser", "NAME",
       "a browser (--help lists them) or all; repeatable; by default every\n"
       "browser that seems installed",
       [](A a, V v) {
         a->options.browsers.push_back(v);
         return std::string();
       }},
      {"--target-dir", "DIR",
       kWindows ? ""
                : "also (or, without --browser, only) the manifest folder DIR, for a\n"
                  "browser not listed; needs --flavor",
       Sets(&O::target_dir)},
      {"--flavor", "FLAVOR",
       kWindows ? ""
                : "the manifest form the browser of --target-dir reads: chrome\n"
                  "(allowed_origins) or firefox (allowed_extensions)",
       SetFlavor},
      {"--host", "PATH",
       "the wexo-host executable to install (default: the one beside this program)",
       Sets(&O::host)},
      {"--name", "NAME", "host name (default com.wexo.host)", Sets(&O::name)},
      {"--description", "TEXT", "the manifests' description", Sets(&O::description)},
      {"--extension-id", "ID",
       std::string("Chrome-family extension id or its chrome-extension://ID/ origin;\n"
                   "repeatable; without it, the test extension's id is registered\n"
                   "(tests/browser/extension): ") +
           registration::kDefaultExtensionId,
       [](A a, V v) { return AddId(&a->options.extension_ids, &a->ext_given, v); }},
      {"--firefox-id", "ID", "Firefox add-on id; repeatable (default wexo@wexo.app)",
       [](A a, V v) { return AddId(&a->options.firefox_ids, &a->firefox_given, v); }},
      {"--core", "PATH",
       kWindows ? "copy this proxy core (an .exe) as bin\\xray.exe, once its\n"
                  "-version names Xray or V2Ray"
                : "link this proxy core as bin/xray, once its -version names Xray\n"
                  "or V2Ray",
       Sets(&O::core)},
      {"--copy-core", nullptr,
       kWindows ? "" : "copy the core given with --core instead of linking to it",
       TurnsOn(&O::copy_core)},
      {"--dry-run", nullptr, "print what would be written (paths and contents), write nothing",
       TurnsOn(&O::dry_run)},
      {"--uninstall", nullptr,
       "remove the manifests and the installed host (never the core,\n"
       "configurations or logs)",
       [](A a, V) { return SetAction(a, Action::kUninstall); }},
      {"--list", nullptr, "show which browsers are registered and whether the core runs",
       [](A a, V) { return SetAction(a, Action::kList); }},
      {"--doctor", nullptr,
       "check every browser found: its manifest, a start of the host the way\n"
       "the browser starts it, the core, and the ends of the logs",
       [](A a, V) { return SetAction(a, Action::kDoctor); }},
      {"--json", nullptr, "with --doctor: the report as JSON", TurnsOn(&O::json)},
      {"--version", nullptr, "show the version",
       [](A a, V) {
         a->version = true;
         return std::string();
       }},
      {"--help", nullptr, "show this text",
       [](A a, V) {
         a->help = true;
         return std::string();
       }},
      {"-h", nullptr, "",
       [](A a, V) {
         a->help = true;
         return std::string();
       }},
      // Left out of the help: for tests (see the top of this file).
      {"--platform", "macos|linux", "", SetPlatform},
      {"--system-root", "DIR", "",
       [](A a, V v) {
         a->system_root = v;
         return std::string();
       }},
  };
  return options;
}

constexpr size_t kHelpColumn = 22;  // where the help texts begin

// The --help text: what the program does, the options of the table and the exit statuses.
std::string Usage() {
  std::string text =
      kWindows ? "Usage: wexo-register [OPTION]...\n"
                 "Installs wexo-host under %LOCALAPPDATA%\\Wexo\\bin and registers it as a native "
                 "messaging\nhost with this user's browsers (in HKEY_CURRENT_USER).\n\n"
               : "Usage: wexo-register [OPTION]...\n"
                 "Installs wexo-host under ~/Library/Application Support/Wexo/bin and registers it "
                 "as a native\nmessaging host with this user's browsers.\n\n";
  for (const Option& option : OptionTable()) {
    if (option.help.empty()) continue;
    std::string head = std::string("  ") + option.name;
    if (option.value != nullptr) head += std::string(" ") + option.value;
    head.resize(std::max(kHelpColumn, head.size() + 2), ' ');
    std::string_view help = option.help;
    for (size_t nl; (nl = help.find('\n')) != std::string_view::npos; help.remove_prefix(nl + 1)) {
      text += head + std::string(help.substr(0, nl)) + "\n";
      head.assign(kHelpColumn, ' ');
    }
    text += head + std::string(help) + "\n";
  }
  return text +
         "\nExit status: 0 done, 1 failed or nothing found (--doctor: a check failed), 2 refused\n"
         "(nothing written).\n";
}

// Applies the argument at `*i` (and its value, when it takes one, which may come as
// --name=value or as the next argument, then `*i` moves past it); returns an error text.
std::string ParseOne(int argc, char** argv, int* i, Args* args) {
  std::string_view arg = argv[*i];
  std::string value;
  const size_t eq = arg.find('=');
  const bool inline_value = arg.starts_with("--") && eq != std::string_view::npos;
  if (inline_value) {
    value = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
  }
  const auto option = std::find_if(OptionTable().begin(), OptionTable().end(),
                                   [&](const Option& o) { return arg == o.name; });
  if (option == OptionTable().end()) return "unknown argument \"" + std::string(arg) + "\"";
  std::string wrong_use = "wrong use of " + std::string(arg);
  if (option->value != nullptr && !inline_value) {
    if (*i + 1 >= argc) return wrong_use;
    value = argv[++*i];
  }
  if (std::string error = option->apply(args, value); !error.empty()) return error;
  return option->value == nullptr && inline_value ? wrong_use : "";
}

// The options that go together, checked once all are read; an error text, or "".
std::string CheckCombination(Args* args) {
  registration::Options& o = args->options;
  if (o.copy_core && o.core.empty()) return "--copy-core needs --core PATH";
  if (!o.core.empty() && args->action != Action::kInstall) {
    return "--core goes with installing, not with --uninstall, --list or --doctor";
  }
  if (o.json && args->action != Action::kDoctor) return "--json goes with --doctor";
  if (o.platform == Platform::kWindows && (!o.target_dir.empty() || args->flavor_given)) {
    return "--target-dir and --flavor are for macOS and Linux: browsers on Windows look their "
           "manifests up in the registry";
  }
  if (args->flavor_given && o.target_dir.empty()) return "--flavor goes with --target-dir DIR";
  if (!o.target_dir.empty()) {
    if (!args->flavor_given) return "--target-dir needs --flavor chrome|firefox";
    if (o.target_dir.front() != '/') return "--target-dir needs an absolute folder";
    o.target_dir = config::CleanPath(o.target_dir);
  }
  return "";
}

// Parses the command line into `args`; returns an error text for a usage error.
std::string Parse(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    if (std::string error = ParseOne(argc, argv, &i, args); !error.empty()) return error;
  }
  return CheckCombination(args);
}

}  // namespace

// An exception that nothing catches (memory running out) ends the tool through std::terminate,
// which names the exception on standard error.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  platform::Arguments arguments(argc, argv);
  argc = arguments.count();
  argv = arguments.values();
  Args args;
  if (std::string usage = Parse(argc, argv, &args); !usage.empty()) {
    Warn(usage + " (see --help)");
    return static_cast<int>(Status::kRefused);
  }
  if (args.help) {
    std::fputs(Usage().c_str(), stdout);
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
    std::string dir = ProgramDir();
    if (!dir.empty()) o.host = dir + "/" + config::kHostFileName;
  }
  o.host = registration::SlashPath(HostPlatform(), o.host);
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
