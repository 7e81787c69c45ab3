// Paths as each system writes them. This program joins, cleans and compares paths with '/', which
// Windows takes as well; what a browser or a person reads on Windows (a manifest's "path", a
// registry value, the lines this program prints) is written with '\'.
#pragma once

#include <string>
#include <string_view>

namespace registration {

enum class Platform { kMacOS, kLinux, kWindows };

// The platform this program was built for.
constexpr Platform HostPlatform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

// Whether `path` is absolute on `platform`: on macOS and Linux when it begins with '/'; on Windows
// when it begins with a drive and a slash ("C:\", "c:/") or with two slashes (a UNC path,
// "\\server\share\..."), either slash counting. "\x" and "C:x" are relative on Windows.
bool IsAbsolutePath(Platform platform, std::string_view path);

// `path` with '\' for '/' on Windows; as it is elsewhere.
std::string NativePath(Platform platform, std::string_view path);
// `path` with '/' for '\' on Windows; as it is elsewhere.
std::string SlashPath(Platform platform, std::string_view path);

// Whether `a` and `b` spell the same path on `platform`: byte for byte on macOS and Linux; on
// Windows either slash, and ASCII letters in either case, as the file system takes them.
bool SamePath(Platform platform, std::string_view a, std::string_view b);

}  // namespace registration
