#include "internal/register/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/make_dirs.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"

namespace registration {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  toolkit::ScopedUmask umask_{077};  // modes must not depend on the umask
  toolkit::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, WriteReplacesWithModeAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/m.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(toolkit::ReadFile(path), "second");
  EXPECT_EQ(toolkit::FileMode(path), 0644u);
  EXPECT_EQ(toolkit::NamesIn(dir_), std::vector<std::string>{"m.json"});

  Result<void> r = WriteFileAtomic(dir_ + "/missing/m.json", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + dir_ + "/missing/m.json: No such file or directory");
}

TEST_F(FilesTest, CopyAndLinkReplaceWhatIsThere) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst", link = dir_ + "/link";
  std::ofstream(src) << std::string(200000, 'x');
  std::ofstream(dst) << "old";
  std::ofstream(link) << "a plain file";
  ASSERT_TRUE(CopyFileAtomic(src, dst, 0755));
  EXPECT_EQ(toolkit::ReadFile(dst), toolkit::ReadFile(src));
  EXPECT_EQ(toolkit::FileMode(dst), 0755u);
  ASSERT_TRUE(SymlinkAtomic(src, link));
  EXPECT_EQ(fs::read_symlink(link), src);
  EXPECT_EQ(toolkit::NamesIn(dir_), (std::vector<std::string>{"dst", "link", "src"}));
  EXPECT_FALSE(CopyFileAtomic(dir_ + "/none", dst, 0755));
  EXPECT_EQ(toolkit::ReadFile(dst), toolkit::ReadFile(src));
}

TEST_F(FilesTest, RemoveEmptyDirsStopsAtContentAndAtTheStop) {
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/home/keep/a/b"));
  std::ofstream(dir_ + "/home/keep/file") << "";
  EXPECT_EQ(RemoveEmptyDirs(dir_ + "/home/keep/a/b", dir_ + "/home"),
            (std::vector<std::string>{dir_ + "/home/keep/a/b", dir_ + "/home/keep/a"}));
  fs::remove(dir_ + "/home/keep/file");
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/home/keep/a"));
  EXPECT_EQ(RemoveEmptyDirs(dir_ + "/home/keep/a", dir_ + "/home").size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ + "/home")) << "the stop itself stays";
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/other/x"));
  EXPECT_TRUE(RemoveEmptyDirs(dir_ + "/other/x", dir_ + "/home").empty()) << "not below the stop";
  EXPECT_TRUE(RemoveEmptyDirs(dir_ + "/homework", dir_ + "/home").empty())
      << "a prefix is not a parent";
}

TEST_F(FilesTest, LastLinesOfALog) {
  std::string log = dir_ + "/log";
  std::string many;
  for (int i = 1; i <= 30000; ++i) many += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"fewer lines than asked", "a\n\nb\n", {"a", "", "b"}},
      {"no line feed at the end", "a\nb\nc\nd", {"b", "c", "d"}},
      {"longer than what is read of it", many, {"line 29998", "line 29999", "line 30000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::WriteFile(log, c.text);
    Result<std::vector<std::string>> lines = LastLines(log, 3);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.lines);
  }
  Result<std::vector<std::string>> missing = LastLines(dir_ + "/none", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_ + "/none: No such file or directory");
}

}  // namespace
}  // namespace registration
