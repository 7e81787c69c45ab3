// --version of wexo-host and wexo-register: one line, exit status 0, and for the host nothing
// else: no diagnostic log, so that the check costs a browser's start of the host nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "tests/register_fixture.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"

namespace register_test {
namespace {

using toolkit::Host;
using toolkit::HostOptions;

// "0.1.0" or "0.1.0 (abc1234)": the project's version and, from a checkout, the commit.
const std::regex kVersion(R"(\d+\.\d+\.\d+( \([0-9a-f]{7,40}\))?)");

TEST_F(RegisterTest, VersionOfBothPrograms) {
  HostOptions o;
  o.env = {{"HOME", home_}, {"TMPDIR", io_.path()}};
  o.args = {"--version"};
  Host host(o);
  std::string line = host.ReadRest();
  std::optional<int> status = host.Wait(toolkit::kPromptly);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(line.starts_with("wexo-host ")) << line;
  std::string version = line.substr(10);
  ASSERT_TRUE(version.ends_with("\n"));
  version.pop_back();
  EXPECT_TRUE(std::regex_match(version, kVersion)) << version;
  EXPECT_FALSE(toolkit::FileExists(io_ / "wexo_host_debug.log"));

  RunResult r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wexo-register " + version + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RegisterTest, OtherArgumentsAreOnlyLogged) {
  // Firefox's arguments, then --version where no browser puts it, or a near miss.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/x/com.wexo.host.json", "--version"},
        std::vector<std::string>{"--version=1"}, std::vector<std::string>{"-version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    HostOptions o;
    o.env = {{"HOME", home_}, {"TMPDIR", io_.path()}};
    o.args = args;
    Host host(o);
    host.SendFrame(R"({"id":"1","cmd":"PING"})");
    EXPECT_EQ(host.ReadFrame(), R"({"id":"1","cmd":"PING","status":"pong","data":"pong"})");
    host.CloseStdin();
    EXPECT_EQ(host.ReadRest(), "");
    EXPECT_TRUE(host.Wait(toolkit::kPromptly));
  }
}

}  // namespace
}  // namespace register_test
