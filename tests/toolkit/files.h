// Files and folders for tests: a temporary folder of a test's own, whole-file reads and writes,
// modes and listings.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

// A fresh folder under the system's temporary folder, removed with everything in it, also
// folders a test has made unreadable or unwritable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Whether anything, a dangling symbolic link too, is at `path`.
bool FileExists(const std::string& path);
// Replaces the file's content with `data` and sets its mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
void MakeDirs(const std::string& path);
// A shell script: "#!/bin/sh", then `body`.
void WriteScript(const std::string& path, std::string_view body, mode_t mode = 0755);
// The permission bits of what is at `path` (a symbolic link's own), or 0 when nothing is there.
mode_t FileMode(const std::string& path);
// The names in the folder `dir` that start with `prefix`, sorted; empty when it cannot be read.
std::vector<std::string> NamesIn(const std::string& dir, std::string_view prefix = "");

}  // namespace toolkit
