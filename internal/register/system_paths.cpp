#include "internal/register/system_paths.h"

#include <algorithm>

namespace registration {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

char Folded(char c) {
  if (c == '\\') return '/';
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Replaced(std::string_view path, char from, char to) {
  std::string out(path);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

}  // namespace

bool IsAbsolutePath(Platform platform, std::string_view path) {
  if (platform != Platform::kWindows) return !path.empty() && path.front() == '/';
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && IsSlash(path[2]);
  const bool unc = path.size() >= 3 && IsSlash(path[0]) && IsSlash(path[1]) && !IsSlash(path[2]);
  return drive || unc;
}

std::string NativePath(Platform platform, std::string_view path) {
  return platform == Platform::kWindows ? Replaced(path, '/', '\\') : std::string(path);
}

std::string SlashPath(Platform platform, std::string_view path) {
  return platform == Platform::kWindows ? Replaced(path, '\\', '/') : std::string(path);
}

bool SamePath(Platform platform, std::string_view a, std::string_view b) {
  if (platform != Platform::kWindows) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Folded(x) == Folded(y); });
}

}  // namespace registration
