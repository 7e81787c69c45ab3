// Runs the wexo-register executable against a temporary home folder and lists what it changed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace register_test {

namespace fs = std::filesystem;

using RunResult = toolkit::Finished;

// Everything lives under root_: the home folder (its name has a space, as macOS's
// "Application Support" does), a folder for PATH and, when a test sets one, XDG_CONFIG_HOME.
class RegisterTest : public ::testing::Test {
 protected:
  RegisterTest() : home_(root_ / "home dir"), path_dir_(root_ / "path") {
    toolkit::MakeDirs(home_);
    toolkit::MakeDirs(path_dir_);
  }

  RunResult Run(const std::vector<std::string>& args) {
    // Machine-wide places (/Applications, /snap/bin, ...) are looked for under root_/sys.
    std::vector<std::string> argv = {toolkit::RegisterPath(), "--system-root", root_ / "sys"};
    argv.insert(argv.end(), args.begin(), args.end());
    return toolkit::RunToEnd(argv, Env(), io_.path());
  }

  // The environment the programs run with: this test's home, PATH and TMPDIR.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + home_, "PATH=" + path_dir_, "TMPDIR=" + io_.path()};
    if (xdg_) env.push_back("XDG_CONFIG_HOME=" + *xdg_);
    return env;
  }

  // One line per entry under root_: type, mode, path relative to root_ (and a link's target).
  std::set<std::string> Listing() const {
    std::set<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      std::string type = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f";
      std::string line = type + " " + mode + " " + fs::relative(e.path(), root_.path()).string();
      if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
      lines.insert(line);
    }
    return lines;
  }

  // The regular files that are in `after` but not in `before`, relative to root_.
  static std::set<std::string> NewFiles(const std::set<std::string>& before,
                                        const std::set<std::string>& after) {
    std::set<std::string> files;
    for (const std::string& line : after) {
      if (line[0] == 'f' && !before.count(line)) files.insert(line.substr(7));
    }
    return files;
  }

  // A shell script at `path` with mode 0755, in a folder made for it if need be.
  static void Script(const std::string& path, const std::string& body) {
    toolkit::MakeDirs(fs::path(path).parent_path());
    toolkit::WriteScript(path, body);
  }

  std::string Install() const { return toolkit::InstallDirOf(home_); }
  std::string HostCopy() const { return Install() + "/bin/wexo-host"; }
  std::string Core() const { return Install() + "/bin/xray"; }
  std::string Rel(const std::string& path) const {
    return fs::relative(path, root_.path()).string();
  }

  toolkit::TempDir root_;
  toolkit::TempDir io_;
  std::string home_;
  std::string path_dir_;
  std::optional<std::string> xdg_;
};

inline std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace register_test
