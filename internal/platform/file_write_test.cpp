#include "internal/platform/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/sys.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
constexpr uid_t kNobody = 65534;
#endif

// A fresh folder with a file `target` ("target text") in it, and `path` where the cases put what
// the functions meet; umask 022. Links, FIFOs and owners are POSIX's here; Windows has its own
// cases for reparse points, pipes and owners (file_write_windows_test.cpp).
class FileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { toolkit::WriteFile(target_, "target text", 0644); }

  // Everything in the folder but what a case put there: the leftovers of a failed write.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names = toolkit::NamesIn(tmp_.path());
    std::erase_if(names, [](const std::string& n) { return n == "target" || n == "file"; });
    return names;
  }

#if !defined(_WIN32)
  toolkit::ScopedUmask umask_{022};
#endif
  toolkit::TempDir tmp_;
  const std::string target_ = tmp_ / "target";
  const std::string path_ = tmp_ / "file";
};

// What a case puts at `path` before the call.
using Put = std::function<void(const std::string& path, const std::string& target)>;

void Nothing(const std::string&, const std::string&) {}
void OldFile(const std::string& path, const std::string&) {
  toolkit::WriteFile(path, "old\n", 0640);
}
void Folder(const std::string& path, const std::string&) { toolkit::MakeDirs(path); }
void HardLinkToTarget(const std::string& path, const std::string& target) {
  fs::create_hard_link(target, path);
}
#if !defined(_WIN32)
void Fifo(const std::string& path, const std::string&) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}
void LinkToTarget(const std::string& path, const std::string& target) {
  fs::create_symlink(target, path);
}
void DanglingLink(const std::string& path, const std::string& target) {
  fs::create_symlink(target + ".missing", path);
}
void LinkToFolder(const std::string& path, const std::string& target) {
  toolkit::MakeDirs(target + ".d");
  fs::create_symlink(target + ".d", path);
}
#endif

TEST_F(FileWriteTest, OpenForAppendTakesOnlyOurOwnRegularFile) {
  struct Case {
    const char* name;
    Put put;
    std::string error;  // after "open <path>: "; empty for success
    std::string after;  // the file after "new\n" was written through the descriptor
    mode_t mode;        // of the file afterwards
  } cases[] = {
    {"missing: created", Nothing, "", "new\n", 0640},
    {"regular file: appended, mode kept", OldFile, "", "old\nnew\n", 0640},
#if !defined(_WIN32)
    {"FIFO that nobody reads", Fifo, "not a regular file", "", 0},
    {"symbolic link to a file", LinkToTarget, "is a symbolic link", "", 0},
    {"dangling symbolic link", DanglingLink, "is a symbolic link", "", 0},
#endif
    {"folder", Folder, "not a regular file", "", 0},
    {"second name of a file", HardLinkToTarget, "has more than one link", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    toolkit::WriteFile(target_, "target text", 0644);
    c.put(path_, target_);

    Result<Fd> fd = OpenForAppend(path_, 0640);
    EXPECT_EQ(toolkit::ReadFile(target_), "target text") << "followed to the target";
    EXPECT_FALSE(fs::exists(target_ + ".missing")) << "created through a dangling link";
    if (!c.error.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text, "open " + path_ + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().text;
#if !defined(_WIN32)
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
#endif
    ASSERT_EQ(WriteAll(fd->get(), "new\n"), 0);
    EXPECT_EQ(toolkit::ReadFile(path_), c.after);
#if !defined(_WIN32)
    EXPECT_EQ(toolkit::FileMode(path_), c.mode);
#endif
  }
}

#if !defined(_WIN32)
TEST_F(FileWriteTest, OpenForAppendRefusesAFifoWithAReader) {
  Fifo(path_, target_);
  const Fd reader(OpenCloexec(path_.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  Result<Fd> fd = OpenForAppend(path_, 0644);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text, "open " + path_ + ": not a regular file");
}

TEST_F(FileWriteTest, OpenForAppendRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  toolkit::WriteFile(path_, "theirs", 0666);
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  Result<Fd> fd = OpenForAppend(path_, 0644);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text, "open " + path_ + ": owned by another user");
  EXPECT_EQ(toolkit::ReadFile(path_), "theirs");
}
#endif

// Reading back what the program wrote follows the same rules: a FIFO, a link (to /dev/zero, say)
// or a folder is refused at once instead of blocking or reading without end.
TEST_F(FileWriteTest, OpenForReadingTakesOnlyOurOwnRegularFile) {
  struct Case {
    const char* name;
    Put put;
    std::string error;  // after "open <path>: "; empty for success
  } cases[] = {
    {"regular file", OldFile, ""},
    {"missing", Nothing, "No such file or directory"},
    {"folder", Folder, "not a regular file"},
    {"second name of a file", HardLinkToTarget, "has more than one link"},
#if !defined(_WIN32)
    {"FIFO that nobody writes", Fifo, "not a regular file"},
    {"symbolic link to a file", LinkToTarget, "is a symbolic link"},
    {"symbolic link to /dev/zero",
     [](const std::string& path, const std::string&) { fs::create_symlink("/dev/zero", path); },
     "is a symbolic link"},
    {"another user's file",
     [](const std::string& path, const std::string&) {
       toolkit::WriteFile(path, "theirs", 0644);
       // Only root can give a file away; as another user this case is one of our own files.
       if (::geteuid() == 0) {
         ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
       }
     },
     ::geteuid() == 0 ? "owned by another user" : ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.put(path_, target_);

    Result<Fd> fd = OpenForReading(path_);
    if (!c.error.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text, "open " + path_ + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().text;
#if !defined(_WIN32)
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
#endif
    char buf[16];
    ByteCount n = ReadRetry(fd->get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), toolkit::ReadFile(path_));
  }
}

TEST_F(FileWriteTest, WriteFileAtomicallyReplacesWhatStandsThere) {
  struct Case {
    const char* name;
    Put put;
    std::string error;  // empty for success
  } cases[] = {
    {"nothing", Nothing, ""},
    {"regular file", OldFile, ""},
#if !defined(_WIN32)
    {"FIFO", Fifo, ""},
    {"symbolic link to a file", LinkToTarget, ""},
    {"dangling symbolic link", DanglingLink, ""},
#endif
    {"folder", Folder, "rename " + path_ + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    toolkit::WriteFile(target_, "target text", 0644);
    c.put(path_, target_);

    Result<void> written = WriteFileAtomically(path_, "secret", 0600);
    EXPECT_EQ(toolkit::ReadFile(target_), "target text") << "written through the link";
#if !defined(_WIN32)
    EXPECT_EQ(toolkit::FileMode(target_), 0644u);
#endif
    EXPECT_FALSE(fs::exists(target_ + ".missing")) << "created through a dangling link";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (!c.error.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, c.error);
      EXPECT_TRUE(fs::is_directory(path_));
      continue;
    }
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
    EXPECT_EQ(toolkit::ReadFile(path_), "secret");
#if !defined(_WIN32)
    EXPECT_EQ(toolkit::FileMode(path_), 0600u);
#endif
  }
}

// On Windows a reader that allows deletion, as every opening of this program does, keeps the
// old file as POSIX readers do; wine replaces no file that is open at all.
TEST_F(FileWriteTest, WriteFileAtomicallyLeavesOldReadersTheOldFileNotUnderWine) {
#if defined(_WIN32)
  if (toolkit::UnderWine()) GTEST_SKIP() << "wine replaces no file that is open";
#endif
  toolkit::WriteFile(path_, "old, readable for all", 0644);
  const Fd reader(OpenCloexec(path_.c_str(), O_RDONLY));
  ASSERT_TRUE(reader.valid());

  Result<void> written = WriteFileAtomically(path_, "new credentials", 0600);
  ASSERT_TRUE(written) << written.error().text;
  char buf[64];
  const ByteCount n = ReadRetry(reader.get(), buf, sizeof buf);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "old, readable for all");
  EXPECT_EQ(toolkit::ReadFile(path_), "new credentials");
}

TEST_F(FileWriteTest, WriteFileAtomicallyFailsWithoutAFolder) {
  const std::string path = tmp_ / "missing/file";
  Result<void> written = WriteFileAtomically(path, "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "open " + path + ": No such file or directory");

#if !defined(_WIN32)
  // Modes are exact, whatever the umask.
  toolkit::ScopedUmask strict(0277);
  ASSERT_TRUE(WriteFileAtomically(path_, "x", 0644));
  EXPECT_EQ(toolkit::FileMode(path_), 0644u);
#endif
}

TEST_F(FileWriteTest, CreateNewFileNeverSharesAName) {
  struct Case {
    const char* name;
    Put put;
    bool created;
  } cases[] = {
    {"nothing", Nothing, true},
    {"regular file", OldFile, false},
#if !defined(_WIN32)
    {"FIFO", Fifo, false},
    {"symbolic link to a file", LinkToTarget, false},
    {"dangling symbolic link", DanglingLink, false},
#endif
    {"folder", Folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    toolkit::WriteFile(target_, "target text", 0644);
    c.put(path_, target_);
    const fs::file_status before = fs::symlink_status(path_);

    Result<bool> created = CreateNewFile(path_, "secret", 0600);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(*created, c.created);
    EXPECT_EQ(toolkit::ReadFile(target_), "target text") << "written through the link";
    EXPECT_FALSE(fs::exists(target_ + ".missing")) << "created through a dangling link";
    if (c.created) {
      EXPECT_EQ(toolkit::ReadFile(path_), "secret");
#if !defined(_WIN32)
      EXPECT_EQ(toolkit::FileMode(path_), 0600u);
#endif
    } else {
      EXPECT_EQ(fs::symlink_status(path_).type(), before.type());
      if (fs::is_regular_file(fs::symlink_status(path_))) {
        EXPECT_EQ(toolkit::ReadFile(path_), "old\n");
      }
    }
  }
  const std::string missing = tmp_ / "missing/file";
  Result<bool> created = CreateNewFile(missing, "x", 0600);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "open " + missing + ": No such file or directory");
}

TEST_F(FileWriteTest, ReadSmallFileReadsOnlyARegularFileWithinItsLimit) {
  struct Case {
    const char* name;
    Put put;
    size_t limit;
    std::string error;  // empty for success
    bool too_large;
    Follow follow = Follow::kNothing;
    const char* content = "old\n";  // read on success
  } cases[] = {
    {"regular file", OldFile, 4, "", false},
    {"above the limit", OldFile, 3, "read " + path_ + ": larger than 3 bytes", true},
    {"folder", Folder, 64, "read " + path_ + ": Is a directory", false},
    {"nothing", Nothing, 64, "open " + path_ + ": No such file or directory", false},
    {"folder, links followed", Folder, 64, "read " + path_ + ": Is a directory", false,
     Follow::kLinks},
    {"nothing, links followed", Nothing, 64, "open " + path_ + ": No such file or directory", false,
     Follow::kLinks},
#if !defined(_WIN32)
    {"FIFO", Fifo, 64, "open " + path_ + ": not a regular file", false},
    {"symbolic link to a file", LinkToTarget, 64, "open " + path_ + ": is a symbolic link", false},
    // A manifest reached through a link (as a dotfile manager makes them) is the browser's.
    {"link followed", LinkToTarget, 64, "", false, Follow::kLinks, "target text"},
    {"FIFO, links followed", Fifo, 64, "open " + path_ + ": not a regular file", false,
     Follow::kLinks},
    {"link to a folder, followed", LinkToFolder, 64, "read " + path_ + ": Is a directory", false,
     Follow::kAnything},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.put(path_, target_);
    Result<std::string> text = ReadSmallFile(path_, c.limit, c.follow);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().text;
      EXPECT_EQ(*text, c.content);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, c.error);
    EXPECT_EQ(IsTooLarge(text.error()), c.too_large);
  }
}

#if !defined(_WIN32)
// What a shell's <(...) hands a program: a name that leads to a pipe.
TEST_F(FileWriteTest, ReadSmallFileReadsAPipeOnlyWhenANameFromAPersonLeadsThere) {
  Result<Pipe> pipe = OpenPipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::write(pipe->write.get(), "old\n", 4), 4);
  pipe->write.reset();
  const std::string name = "/dev/fd/" + std::to_string(pipe->read.get());
  EXPECT_FALSE(ReadSmallFile(name, 64, Follow::kLinks));
  Result<std::string> text = ReadSmallFile(name, 64, Follow::kAnything);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "old\n");
}
#endif

TEST_F(FileWriteTest, ReplaceFileWithAFixedTemporaryNameRemovesALeftoverAndAFailedWrite) {
  ReplaceOptions options;
  options.temp_path = tmp_ / "file.part";
  options.sync = true;
  toolkit::WriteFile(options.temp_path, "left by a writer that died", 0600);
  ASSERT_TRUE(WriteFileAtomically(path_, "record", options));
  EXPECT_EQ(toolkit::ReadFile(path_), "record");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  Result<void> failed = ReplaceFile(
      path_,
      [](const Emit& emit) -> Result<void> {
        if (Result<void> r = emit("half"); !r) return r;
        return Error{"produce: gave up"};
      },
      options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "produce: gave up");
  EXPECT_EQ(toolkit::ReadFile(path_), "record");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace platform
