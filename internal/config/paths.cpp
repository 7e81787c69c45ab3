#include "internal/config/paths.h"

#include <cstdlib>
#include <vector>

namespace config {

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
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return JoinPath({home, "Library", "Application Support", "Wexo"});
}

std::string GetBinDir(std::string_view installDir) { return JoinPath({installDir, "bin"}); }

std::string GetCoreFile(std::string_view installDir) {
  return JoinPath({GetBinDir(installDir), "xray"});
}

std::string GetConfigDir(std::string_view installDir) { return JoinPath({installDir, "config"}); }

std::string GetLogFile(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), "wexo.log"});
}

std::string GetRunLockFile(std::string_view installDir) {
  return JoinPath({GetConfigDir(installDir), "config_run.lock"});
}

std::string DiagnosticLogPath(const char* tmpdir) {
  return JoinPath(
      {(tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp", "wexo_host_debug.log"});
}

}  // namespace config
