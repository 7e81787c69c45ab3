#include "internal/config/paths.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/platform/system.h"

namespace config {
namespace {

constexpr std::string_view kRunConfigName = "config_run.json";
constexpr std::string_view kTestConfigPrefix = "config_test_";
constexpr std::string_view kTestConfigSuffix = ".json";

#if defined(_WIN32)
constexpr char kInstallBaseVariable[] = "LOCALAPPDATA";
constexpr char kTempDirVariable[] = "TEMP";
#else
constexpr char kTempDirVariable[] = "TMPDIR";
#endif

// Windows writes its paths with '\'; every path here is joined and cleaned with '/', which
// Windows takes as well.
std::string WithSlashes(std::string_view path) {
  std::string out(path);
#if defined(_WIN32)
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
#endif
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

Result<std::string> GetInstallDir() {
#if defined(_WIN32)
  const std::optional<std::string> base = platform::Environment(kInstallBaseVariable);
  if (!base || base->empty()) return Error{"%LOCALAPPDATA% is not defined"};
  return JoinPath({WithSlashes(*base), "Wexo"});
#else
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return JoinPath({home, "Library", "Application Support", "Wexo"});
#endif
}

std::string GetBinDir(std::string_view installDir) { return JoinPath({installDir, "bin"}); }

std::string GetHostFile(std::string_view installDir) {
  return JoinPath({GetBinDir(installDir), kHostFileName});
}

std::string GetCoreFile(std::string_view installDir) {
  return JoinPath({GetBinDir(installDir), kCoreFileName});
}

std::string GetConfigDir(std::string_view installDir) { return JoinPath({installDir, "config"}); }

std::string GetLogFile(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), "wexo.log"});
}

std::string GetHostsDir(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), "hosts"});
}

std::string GetRunConfigFile(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), kRunConfigName});
}

std::string GetTestConfigFile(std::string_view installDir, int64_t port) {
  const std::string name =
      std::string(kTestConfigPrefix) + std::to_string(port) + std::string(kTestConfigSuffix);
  return JoinPath({GetConfigDir(installDir), name});
}

std::string GetRunLockFile(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), "config_run.lock"});
}

std::string DiagnosticLogPath(const char* tmpdir) {
  return JoinPath({(tmpdir != nullptr && *tmpdir != '\0') ? WithSlashes(tmpdir) : "/tmp",
                   "wexo_host_debug.log"});
}

std::string DiagnosticLogPath() {
  const std::optional<std::string> dir = platform::Environment(kTempDirVariable);
  return DiagnosticLogPath(dir ? dir->c_str() : nullptr);
}

bool IsRunConfigName(std::string_view name) { return name == kRunConfigName; }

bool IsTestConfigName(std::string_view name) {
  const size_t affixes = kTestConfigPrefix.size() + kTestConfigSuffix.size();
  if (name.size() <= affixes || name.substr(0, kTestConfigPrefix.size()) != kTestConfigPrefix ||
      name.substr(name.size() - kTestConfigSuffix.size()) != kTestConfigSuffix) {
    return false;
  }
  const std::string_view port = name.substr(kTestConfigPrefix.size(), name.size() - affixes);
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace config
