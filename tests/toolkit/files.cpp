#include "tests/toolkit/files.h"

#include <stdlib.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>  // mkdtemp on macOS
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace toolkit {

namespace fs = std::filesystem;

namespace {

// A UTF-8 path as the standard library takes it, and back: on Windows its paths are UTF-16.
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
#if defined(_WIN32)
  // No mkdtemp here: a random name, taken when no other stands there.
  std::random_device random;
  for (int tries = 0; path_.empty(); ++tries) {
    const fs::path dir = fs::temp_directory_path() / ("wexo-test-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) path_ = Utf8(dir);
    if (tries == 100) throw std::runtime_error("no temporary folder could be made");
  }
#else
  std::string pattern = (fs::temp_directory_path() / "wexo-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every directory writable again so that a test that locked one out can be cleaned up;
  // on Windows every file, since a read-only one cannot be removed.
  for (auto it = fs::recursive_directory_iterator(PathOf(path_), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
#if defined(_WIN32)
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
#endif
  }
  fs::remove_all(PathOf(path_), ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(PathOf(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
#if defined(_WIN32)
  // A final link itself, as lstat looks at it.
  return ::GetFileAttributesW(PathOf(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::ofstream(PathOf(path), std::ios::binary) << data;
#if defined(_WIN32)
  // Windows keeps one bit of the mode: whether the owner may write.
  fs::permissions(PathOf(path), fs::perms::owner_write,
                  (mode & 0200) != 0 ? fs::perm_options::add : fs::perm_options::remove);
#else
  ::chmod(path.c_str(), mode);
#endif
}

void MakeDirs(const std::string& path) { fs::create_directories(PathOf(path)); }

void WriteScript(const std::string& path, std::string_view body, mode_t mode) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", mode);
}

mode_t FileMode(const std::string& path) {
#if defined(_WIN32)
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(PathOf(path), ec);
  return ec || !fs::exists(status) ? 0 : static_cast<mode_t>(status.permissions() & fs::perms::all);
#else
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
#endif
}

std::vector<std::string> NamesIn(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PathOf(dir), ec)) {
    std::string name = Utf8(e.path().filename());
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace toolkit
