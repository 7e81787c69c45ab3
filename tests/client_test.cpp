// wexo-client as a person uses it: the requests it refuses before the host starts, requests in
// any case and form, and what it says when the host does not answer them all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/toolkit/files.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace {

constexpr char kForms[] = "ping, stop, start FILE, test FILE or a JSON object";
constexpr char kPong1[] = R"({"id":"1","cmd":"PING","status":"pong","data":"pong"})"
                          "\n";

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { toolkit::MakeDirs(home_); }

  // Runs the client with `args`, standard input from `input` when given.
  toolkit::Finished Client(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {toolkit::ClientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string in;
    if (!input.empty()) {
      in = io_ / "in";
      toolkit::WriteFile(in, input);
    }
    return toolkit::RunToEnd(argv, {"HOME=" + home_, "TMPDIR=" + tmp_.path(), "PATH=/usr/bin:/bin"},
                             io_.path(), in);
  }

  // A stand-in for the host: a shell script.
  std::string FakeHost(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    toolkit::WriteScript(path, body);
    return path;
  }

  toolkit::TempDir tmp_;
  toolkit::TempDir io_;
  const std::string home_ = tmp_ / "home";
};

// Every argument is checked before the host starts: nothing is sent and no host runs when one
// of them is wrong.
TEST_F(ClientTest, RefusesBadArgumentsBeforeTheHostStarts) {
  const std::string started = tmp_ / "started";
  const std::string host = FakeHost("host", "touch '" + started + "'; exec cat >/dev/null");
  const std::string not_json = tmp_ / "not-json";
  toolkit::WriteFile(not_json, "{\"protocol\":");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // what standard error starts with
  } cases[] = {
      {{"start", "nosuchfile"}, "wexo-client: cannot read nosuchfile: No such file or directory\n"},
      {{"ping", "test " + tmp_.path()}, "wexo-client: cannot read " + tmp_.path() + ": Is a "},
      {{"bogus", "ping"}, std::string("wexo-client: unknown request \"bogus\": ") + kForms + "\n"},
      {{"ping", "ping now"}, std::string("wexo-client: unknown request \"ping now\": ") + kForms},
      {{"ping", "start"}, "wexo-client: start needs a FILE holding the outbound\n"},
      {{"Test", not_json}, "wexo-client: " + not_json + " does not hold one JSON value: "},
      {{"{\"cmd\":\"PING\""}, "wexo-client: not a request the host can read: "},
      {{"{\"cmd\":7}"}, "wexo-client: not a request the host can read: "},
      {{"--bogus", "ping"}, "wexo-client: unknown option \"--bogus\" (see --help)\n"},
      {{"ping", "--host"}, "wexo-client: --host needs a PATH\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--host", host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    toolkit::Finished r = Client(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(toolkit::FileExists(started)) << "the host was started";
  }
}

// Words in any case, from the arguments or from standard input, a FILE as the next argument or
// in the same one, and JSON objects as they are.
TEST_F(ClientTest, SendsRequestsInAnyCaseAndForm) {
  const std::string outbound = tmp_ / "outbound.json";
  toolkit::WriteFile(outbound, R"({"protocol":"freedom","tag":"proxy"})");
  const std::string stop2 = R"({"id":"2","cmd":"STOP","status":"ok"})"
                            "\n";
  // No core is installed in this home: a START is answered with the failure to start it.
  const std::string no_core =
      R"({"id":"1","cmd":"START","status":"error","error":"failed to start xray: )";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // standard input, used when there are no requests in `args`
    std::string out;    // standard output, or its start
  } cases[] = {
      {"capitalised", {"Ping"}, "", kPong1},
      {"upper and mixed case", {"PING", "sToP"}, "", kPong1 + stop2},
      {"lines", {}, "Ping\n\n  STOP \r\n", kPong1 + stop2},
      {"a JSON object",
       {R"({"id":"j","cmd":"PING"})"},
       "",
       R"({"id":"j","cmd":"PING","status":"pong","data":"pong"})"
       "\n"},
      {"start and its file apart", {"START", outbound}, "", no_core},
      {"start and its file together", {"start " + outbound}, "", no_core},
      {"start from a line", {}, "Start " + outbound + "\n", no_core},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--host", toolkit::HostPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    toolkit::Finished r = Client(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
}

// A request without its reply is an error that says what happened, and so is a refused line on
// standard input: the lines after it are still sent.
TEST_F(ClientTest, SaysWhatWentWrongWithTheHost) {
  // One reply frame, {"cmd":"PING","status":"pong"}, in the shell's words.
  const std::string pong = R"(printf '\036\000\000\000{"cmd":"PING","status":"pong"}')";
  const std::string pong_line = R"({"cmd":"PING","status":"pong"})"
                                "\n";
  struct Case {
    const char* name;
    std::string host;  // a script, or "" for the real host
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
  } cases[] = {
      {"ends at once",
       "exit 0",
       {"ping"},
       "",
       "",
       "wexo-client: the host ended before answering 1 of 1 requests\n"},
      {"answers one of two",
       pong + "; exit 0",
       {"ping", "ping"},
       "",
       pong_line,
       "wexo-client: the host ended before answering 1 of 2 requests\n"},
      {"answers, then fails",
       pong + "; exit 3",
       {"ping"},
       "",
       pong_line,
       "wexo-client: the host exited with status 3\n"},
      {"killed",
       "kill -9 $$",
       {"ping"},
       "",
       "",
       "wexo-client: the host ended before answering 1 of 1 requests\n"
       "wexo-client: the host was killed by Killed\n"},
      {"a bad line among good ones",
       "",
       {},
       "ping\nbogus\nstop\n",
       kPong1 + std::string(R"({"id":"2","cmd":"STOP","status":"ok"})") + "\n",
       std::string("wexo-client: unknown request \"bogus\": ") + kForms + "\n"},
      {"a file gone since",
       "",
       {},
       "start " + tmp_ / "gone" + "\nping\n",
       kPong1,
       "wexo-client: cannot read " + tmp_ / "gone" + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = c.host.empty() ? toolkit::HostPath() : FakeHost("host", c.host);
    std::vector<std::string> args = {"--host", host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    toolkit::Finished r = Client(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  toolkit::Finished missing = Client({"--host", tmp_ / "no-host", "ping"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(
      missing.err.starts_with("wexo-client: cannot start the host " + tmp_ / "no-host" + ": "))
      << missing.err;
}

}  // namespace
