#include "internal/register/core_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "tests/toolkit/files.h"
#include "tests/toolkit/programs.h"

namespace registration {
namespace {

using std::chrono::milliseconds;

class CoreCheckTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    toolkit::WriteScript(path, body, mode);
    return path;
  }
  toolkit::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(CoreCheckTest, PassesOnExitZeroOrAVersion) {
  struct Case {
    const char* name;
    const char* body;
    const char* line;  // nullptr: refused
  } cases[] = {
      {"silent-ok", "exit 0", ""},
      {"version-flag", "[ \"$1\" = -version ] && echo 'Core 1.8.4 (go)' && echo more; exit 0",
       "Core 1.8.4 (go)"},
      {"version-on-stderr-fails", "echo 'core version unknown' >&2; exit 3",
       "core version unknown"},
      {"only-subcommand",
       "[ \"$1\" = version ] || { echo usage; exit 2; }; echo '  ' ; echo 'X 25.1.1'", "X 25.1.1"},
      {"no-version", "echo 'flag provided but not defined'; exit 2", nullptr},
      {"silent-failure", "exit 1", nullptr},
      {"killed", "kill -9 $$", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = CheckCore(Script(c.name, c.body), milliseconds(5000));
    ASSERT_EQ(r.has_value(), c.line != nullptr) << (r ? *r : r.error().text);
    if (c.line) {
      EXPECT_EQ(*r, c.line);
    }
  }
}

TEST_F(CoreCheckTest, RefusesWhatCannotRun) {
  std::string text = Script("text", "exit 0", 0644);
  std::string bad_interpreter = dir_ + "/bad";
  toolkit::WriteFile(bad_interpreter, "#!/nonexistent/sh\n", 0755);
  for (const std::string& path : {text, dir_, dir_ + "/missing", bad_interpreter}) {
    SCOPED_TRACE(path);
    Result<std::string> r = CheckCore(path, milliseconds(5000));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
  }
}

TEST_F(CoreCheckTest, EndsAProgramThatHangsAndReapsIt) {
  std::string hang = Script("hang", "echo 'v 1.0'; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = CheckCore(hang, milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("did not finish within 200 ms"), std::string::npos)
      << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left behind";
}

// Whichever core runs the tests, its version line names a version (digits.digits).
TEST_F(CoreCheckTest, RealCore) {
  if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
  Result<std::string> r = CheckCore(toolkit::RealCorePath(), milliseconds(5000));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::regex_search(*r, std::regex(R"(\d\.\d)"))) << *r;
}

}  // namespace
}  // namespace registration
