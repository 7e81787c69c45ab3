// What only Windows has to show of looking at, listing, linking and removing entries: programs
// known by their names, the Mark of the Web, the system's spelling of a real path, read-only files
// and names that are not ASCII.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"
#include "internal/platform/sys.h"
#include "internal/platform/win32.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

using win32::Wide;

TEST(FileSystemWindowsTest, LooksAtWhatStandsThere) {
  toolkit::TempDir tmp;
  toolkit::WriteFile(tmp / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    bool exists, missing, is_directory;
  } cases[] = {
      {"file", tmp / "file", true, false, false},
      {"folder", tmp.path(), true, false, true},
      {"folder, '\\' and a trailing separator", tmp.path() + "\\", true, false, true},
      {"nothing", tmp / "gone", false, true, false},
      {"nothing in a missing folder", tmp / "gone/gone", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathExists(c.path), c.exists);
    EXPECT_EQ(PathResolves(c.path), c.exists);
    EXPECT_EQ(PathMissing(c.path), c.missing);
    EXPECT_EQ(IsDirectory(c.path), c.is_directory);
  }
}

// Windows keeps no execute bit: what CreateProcessW starts is known by the end of its name.
TEST(FileSystemWindowsTest, IsExecutableFileGoesByTheName) {
  toolkit::TempDir tmp;
  struct Case {
    const char* name;
    bool file;  // a file stands there; else a folder, or nothing when it is "gone"
    bool executable;
  } cases[] = {
      {"tool.exe", true, true},  {"TOOL.COM", true, true},   {"run.bat", true, true},
      {"run.Cmd", true, true},   {"notes.txt", true, false}, {"tool", true, false},
      {"dir.exe", false, false}, {"gone.exe", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.name;
    if (c.file) {
      toolkit::WriteFile(path, "MZ");
    } else if (std::string(c.name) != "gone.exe") {
      toolkit::MakeDirs(path);
    }
    EXPECT_EQ(IsExecutableFile(path), c.executable);
  }
  EXPECT_TRUE(MayExecute(tmp / "notes.txt")) << "this user may read and execute any of them";
  EXPECT_FALSE(MayExecute(tmp / "gone.exe"));
}

// A file whose rules let this user read it but not execute it; wine, run as root here, lets it
// execute all the same.
TEST(FileSystemWindowsTest, IsExecutableFileHeedsTheFilesRulesNotUnderWine) {
  if (toolkit::UnderWine()) GTEST_SKIP() << "wine does not keep this user from a file";
  toolkit::TempDir tmp;
  const std::string path = tmp / "tool.exe";
  toolkit::WriteFile(path, "MZ");
  ASSERT_TRUE(IsExecutableFile(path));
  // Only reading, for everyone, and nothing handed down from the folder.
  EXPLICIT_ACCESSW read{};
  ::BuildExplicitAccessWithNameW(&read, const_cast<wchar_t*>(L"CURRENT_USER"), GENERIC_READ,
                                 SET_ACCESS, NO_INHERITANCE);
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &read, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring wide = Wide(path);
  ASSERT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(acl);
  EXPECT_FALSE(IsExecutableFile(path));
  EXPECT_FALSE(MayExecute(path));
}

// The stream that a browser adds to what it downloads. Wine keeps a file's streams as files
// beside it, which shows the reading all the same.
TEST(FileSystemWindowsTest, IsQuarantinedReadsTheMarkOfTheWeb) {
  toolkit::TempDir tmp;
  const std::string utf16_zone3(
      "\xFF\xFE[\0Z\0o\0n\0e\0T\0r\0a\0n\0s\0f\0e\0r\0]\0\r\0\n\0"
      "Z\0o\0n\0e\0I\0d\0=\0003\0\r\0\n\0",
      2 + 2 * 26);
  struct Case {
    const char* name;
    const char* file;
    std::string stream;  // empty: none
    bool quarantined;
  } cases[] = {
      {"from the Internet", "internet.exe",
       "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/x.exe\r\n", true},
      {"from a restricted site", "restricted.exe", "[ZoneTransfer]\nZoneId=4\n", true},
      {"from a trusted site", "trusted.exe", "[ZoneTransfer]\r\nZoneId=2\r\n", false},
      {"from this computer", "local.exe", "[ZoneTransfer]\r\nZoneId=0\r\n", false},
      {"spaced and in other cases", "spaced.exe", "[zonetransfer]\r\n zoneid = 3 \r\n", true},
      {"outside its section", "elsewhere.exe", "[Other]\r\nZoneId=3\r\n", false},
      {"no number", "garbled.exe", "[ZoneTransfer]\r\nZoneId=three\r\n", false},
      {"in UTF-16", "wide.exe", utf16_zone3, true},
      {"no mark", "plain.exe", "", false},
      {"nothing there", "gone.exe", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.file;
    if (std::string(c.file) != "gone.exe") toolkit::WriteFile(path, "MZ");
    if (!c.stream.empty()) {
      const HANDLE h = ::CreateFileW(Wide(path + ":Zone.Identifier").c_str(), GENERIC_WRITE, 0,
                                     nullptr, CREATE_NEW, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      ASSERT_TRUE(
          ::WriteFile(h, c.stream.data(), static_cast<DWORD>(c.stream.size()), &written, nullptr));
      ::CloseHandle(h);
    }
    EXPECT_EQ(IsQuarantined(path), c.quarantined);
  }
}

TEST(FileSystemWindowsTest, RealPathIsTheSystemsSpelling) {
  toolkit::TempDir tmp;
  toolkit::MakeDirs(tmp / "sub");
  toolkit::WriteFile(tmp / "sub/file", "x");
  const std::string dir = RealPath(tmp.path());
  EXPECT_FALSE(dir.starts_with("\\\\?\\")) << dir;
  EXPECT_EQ(dir.find('/'), std::string::npos) << dir;
  EXPECT_TRUE(IsDirectory(dir)) << dir;
  EXPECT_EQ(RealPath(tmp / "sub/file"), dir + "\\sub\\file");
  EXPECT_EQ(RealPath(tmp / "sub/../sub/file"), dir + "\\sub\\file");
  EXPECT_EQ(RealPath(tmp / "gone"), tmp / "gone") << "what cannot be resolved is itself";
}

TEST(FileSystemWindowsTest, RemoveFileTakesAReadOnlyFileButNoFolder) {
  toolkit::TempDir tmp;
  const std::string read_only = tmp / "read-only";
  toolkit::WriteFile(read_only, "x", 0444);
  ASSERT_NE(::GetFileAttributesW(Wide(read_only).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  Result<void> removed = RemoveFile(read_only);
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(toolkit::FileExists(read_only));

  Result<void> missing = RemoveFile(read_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "remove " + read_only + ": No such file or directory");
  Result<void> folder = RemoveFile(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "remove " + tmp.path() + ": Is a directory");
  EXPECT_TRUE(IsDirectory(tmp.path()));
}

TEST(FileSystemWindowsTest, RemoveEmptyDirRemovesOnlyAnEmptyFolder) {
  toolkit::TempDir tmp;
  toolkit::MakeDirs(tmp / "full");
  toolkit::WriteFile(tmp / "full/file", "x");
  toolkit::MakeDirs(tmp / "empty");
  EXPECT_FALSE(RemoveEmptyDir(tmp / "full"));
  EXPECT_TRUE(IsDirectory(tmp / "full"));
  EXPECT_FALSE(RemoveEmptyDir(tmp / "full/file"));
  EXPECT_TRUE(RemoveEmptyDir(tmp / "empty"));
  EXPECT_FALSE(toolkit::FileExists(tmp / "empty"));
}

// As a core log is moved aside while the core still writes to it: the file of an open handle
// of ours moves, over what stood at the new name, and the handle writes on to it there.
TEST(FileSystemWindowsTest, RenamePathMovesAnOpenFileOverAnother) {
  toolkit::TempDir tmp;
  const std::string log = tmp / "core.log";
  toolkit::WriteFile(tmp / "core.log.1", "older");
  Result<Fd> open = OpenForAppend(log, 0600);
  ASSERT_TRUE(open) << open.error().text;
  ASSERT_EQ(WriteAll(open->get(), "first "), 0);
  Result<void> renamed = RenamePath(log, log + ".1");
  ASSERT_TRUE(renamed) << renamed.error().text;
  ASSERT_EQ(WriteAll(open->get(), "second"), 0);
  open->reset();
  EXPECT_EQ(toolkit::ReadFile(log + ".1"), "first second");
  EXPECT_FALSE(toolkit::FileExists(log));

  Result<void> missing = RenamePath(log, log + ".2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "rename " + log + ": No such file or directory");
}

TEST(FileSystemWindowsTest, NamesAreUtf8) {
  toolkit::TempDir tmp;
  const std::string name =
      "\xC3\xBCnic\xC3\xB6"
      "de \xE2\x82\xAC.txt";  // "ünicöde €.txt"
  ASSERT_TRUE(WriteFileAtomically(tmp / name, "text", 0600));
  toolkit::MakeDirs(tmp / "sub");
  std::vector<std::string> names = ListDir(tmp.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", name}));
  Result<std::string> text = ReadOwnFile(tmp / name, 64);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "text");
  EXPECT_TRUE(ListDir(tmp / "gone").empty());
}

TEST(FileSystemWindowsTest, ReadTailAndReadInParts) {
  toolkit::TempDir tmp;
  const std::string path = tmp / "log";
  toolkit::WriteFile(path, "0123456789");
  Result<std::string> tail = ReadTail(path, 4);
  ASSERT_TRUE(tail) << tail.error().text;
  EXPECT_EQ(*tail, "6789");
  Result<std::string> all = ReadTail(path, 64);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, "0123456789");

  std::string read;
  Result<void> parts = ReadInParts(path, [&](std::string_view part) -> Result<void> {
    read += part;
    return {};
  });
  ASSERT_TRUE(parts) << parts.error().text;
  EXPECT_EQ(read, "0123456789");
  Result<void> missing =
      ReadInParts(tmp / "gone", [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (tmp / "gone") + ": No such file or directory");
}

// Where this user may make symbolic links (Developer Mode, an elevated administrator) the link
// is made; elsewhere the error says what would allow it. Wine answers that it made one and makes
// none.
TEST(FileSystemWindowsTest, ReplaceWithSymlinkNotUnderWine) {
  if (toolkit::UnderWine()) GTEST_SKIP() << "wine makes no symbolic links";
  toolkit::TempDir tmp;
  const std::string target = tmp / "wexo-host.exe";
  const std::string link = tmp / "link.exe";
  toolkit::WriteFile(target, "MZ");
  toolkit::WriteFile(link, "old");
  Result<void> linked = ReplaceWithSymlink(target, link);
  if (linked) {
    EXPECT_EQ(RealPath(link), RealPath(target));
    EXPECT_TRUE(IsExecutableFile(link));
  } else {
    EXPECT_TRUE(linked.error().text.starts_with("link " + tmp.path())) << linked.error().text;
    EXPECT_NE(linked.error().text.find("Developer Mode"), std::string::npos) << linked.error().text;
    EXPECT_EQ(toolkit::ReadFile(link), "old");
  }
  EXPECT_EQ(toolkit::NamesIn(tmp.path()), (std::vector<std::string>{"link.exe", "wexo-host.exe"}));
}

}  // namespace
}  // namespace platform
