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

// Only output that names Xray or V2Ray with a version passes: a program that merely exits 0
// (/usr/bin/true) or names something else is not taken for a core.
TEST_F(CoreCheckTest, PassesOnlyWhatNamesAProxyCore) {
  struct Case {
    const char* name;
    const char* body;
    const char* result;  // the line returned, or the start of the error after the path
  } cases[] = {
      {"xray", "[ \"$1\" = -version ] && echo 'Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54'",
       "Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54"},
      {"v2ray, a second line",
       "echo 'V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)'; echo 'A unified "
       "platform for anti-censorship.'",
       "V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)"},
      {"named on a later line, failing", "echo 'starting'; echo '  xray  25.1.1' >&2; exit 3",
       "xray  25.1.1"},
      {"only the subcommand",
       "[ \"$1\" = version ] || { echo usage; exit 2; }; echo; echo 'V2Ray 5.4.1 (V2Fly)'",
       "V2Ray 5.4.1 (V2Fly)"},
      {"silent success", "exit 0",
       " is a proxy core: neither \"-version\" nor \"version\" printed the name and version of "
       "Xray or V2Ray (-version: exit status 0, no output; version: exit status 0, no output)"},
      {"another program's version", "echo 'Core 1.8.4 (go)'",
       " is a proxy core: neither \"-version\" nor \"version\" printed the name and version of "
       "Xray or V2Ray (-version: exit status 0: Core 1.8.4 (go); version: exit status 0: Core "
       "1.8.4 (go))"},
      {"a name inside a word", "echo 'libxray 1.2'; echo 'v2rayN 6.0'", " is a proxy core: "},
      {"a name without a version", "echo 'Xray version unknown'; echo 'V2Ray 1'",
       " is a proxy core: "},
      {"no version flag", "echo 'flag provided but not defined'; exit 2",
       " does not run as a proxy core (-version: exit status 2: flag provided but not defined; "},
      {"silent failure", "exit 1",
       " does not run as a proxy core (-version: exit status 1, no output; version: exit status "
       "1, no output)"},
      {"killed", "kill -9 $$", " does not run as a proxy core (-version: killed by Killed; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Script(c.name, c.body);
    Result<std::string> r = CheckCore(path, milliseconds(5000));
    if (c.result[0] != ' ') {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.result);
      continue;
    }
    ASSERT_FALSE(r) << *r;
    const std::string& text = r.error().text;
    bool unconfirmed = std::string_view(c.result).starts_with(" is a proxy core");
    EXPECT_TRUE(text.starts_with((unconfirmed ? "could not confirm that " : "") + path + c.result))
        << text;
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

// Whichever core runs the tests, the line returned names it and its version.
TEST_F(CoreCheckTest, RealCore) {
  if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
  Result<std::string> r = CheckCore(toolkit::RealCorePath(), milliseconds(5000));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::regex_search(*r, std::regex(R"((Xray|V2Ray) \d+\.\d)", std::regex::icase)))
      << *r;
}

}  // namespace
}  // namespace registration
