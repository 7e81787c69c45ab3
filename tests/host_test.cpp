// The host executable driven over pipes: frames in, frames out, the diagnostic log, exit status.

#include "tests/toolkit/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/toolkit/files.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace {

using toolkit::Host;
using toolkit::HostOptions;
using toolkit::TempDir;

constexpr char kLogName[] = "wexo_host_debug.log";

// The diagnostic log with every timestamp replaced by "T ", so that whole logs compare exactly.
std::string LogWithoutTimes(const std::string& log) {
  // The pattern takes in the blank after the seconds, so a record keeps a single blank between "T"
  // and its text.
  static const std::regex ts(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(log, ts, "T ");
}

// GoogleTest builds a new fixture for each test, so each starts with an empty home and an empty
// log directory.
class HostTest : public ::testing::Test {
 protected:
  HostOptions Options() { return OptionsWithLogIn(tmp_); }
  // For a case of a table: its own log in `tmp`.
  HostOptions OptionsWithLogIn(const TempDir& tmp) {
    HostOptions o;
    // Tests change these entries by position: env[0] has to stay HOME and env[1] TMPDIR.
    o.env = {{"HOME", home_.path()}, {"TMPDIR", tmp.path()}};
    // Always in the fixture's tmp_, even when the log goes to a table case's own directory.
    o.stderr_path = tmp_ / "stderr.txt";
    return o;
  }
  std::string Log() { return LogWithoutTimes(toolkit::ReadFile(tmp_ / kLogName)); }
  // The exact records of a normal start. They hold for a host run without extra arguments, in the
  // test's own directory and with HOME set to home_. The first record begins with a newline, which
  // leaves its timestamp alone on a line.
  std::string Startup() {
    return "T \n\n=== HOST STARTED ([" + toolkit::HostPath() +
           "]) ===\n"
           "T CWD: " +
           std::filesystem::current_path().string() +
           "\n"
           "T Exe: " +
           toolkit::HostPath() +
           "\n"
           "T Install Dir Resolved: " +
           toolkit::InstallDirOf(home_.path()) +
           "\n"
           "T Starting Message Loop...\n";
  }

  TempDir home_;
  TempDir tmp_;
};

TEST_F(HostTest, PingReplyLogAndExit) {
  Host host(Options());
  host.SendFrame(R"({"id":"abc","cmd":"PING"})");
  EXPECT_EQ(host.ReadFrame(), R"({"id":"abc","cmd":"PING","status":"pong","data":"pong"})");
  // Without this the host would keep waiting for input, and ReadRest would sit out its whole
  // timeout.
  host.CloseStdin();
  EXPECT_EQ(host.ReadRest(), "");
  std::optional<int> status = host.Wait(toolkit::kPromptly);
  ASSERT_TRUE(status) << "the host must end at once when its input ends";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Read after Wait has seen the exit, so the log is complete and can be compared as a whole.
  EXPECT_EQ(Log(), Startup() +
                       "T RX: PING (ID: abc)\n"
                       "T Replying PONG\n"
                       "T TX: PING - pong\n"
                       "T Stdin closed (Browser exited). Exiting.\n");
  EXPECT_EQ(toolkit::ReadFile(tmp_ / "stderr.txt"), "");
}

TEST_F(HostTest, RepliesByteForByte) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::string log;  // what the loop logs between "RX" and "TX"
  } cases[] = {
      {"ping without id", R"({"cmd":"PING"})", R"({"cmd":"PING","status":"pong","data":"pong"})",
       "T Replying PONG\n"},
      {"lower case", R"({"id":"1","cmd":"ping"})",
       R"({"id":"1","cmd":"ping","status":"error","error":"unknown_command"})",
       "T Unknown Command: ping\n"},
      {"mixed case", R"({"id":"2","cmd":"Ping"})",
       R"({"id":"2","cmd":"Ping","status":"error","error":"unknown_command"})",
       "T Unknown Command: Ping\n"},
      {"trailing blank", R"({"id":"3","cmd":"PING "})",
       R"({"id":"3","cmd":"PING ","status":"error","error":"unknown_command"})",
       "T Unknown Command: PING \n"},
      {"no cmd", R"({"id":"4"})",
       R"({"id":"4","cmd":"","status":"error","error":"unknown_command"})",
       "T Unknown Command: \n"},
      {"null body", "null", R"({"cmd":"","status":"error","error":"unknown_command"})",
       "T Unknown Command: \n"},
      {"keys in any case", R"({"ID":"5","CMD":"PING"})",
       R"({"id":"5","cmd":"PING","status":"pong","data":"pong"})", "T Replying PONG\n"},
      {"html characters escaped", R"({"id":"<&>","cmd":"x"})",
       R"({"id":"\u003c\u0026\u003e","cmd":"x","status":"error","error":"unknown_command"})",
       "T Unknown Command: x\n"},
      {"start without config", R"({"id":"6","cmd":"START"})",
       R"({"id":"6","cmd":"START","status":"error","error":"Config is missing"})",
       "T Processing START...\n"},
      {"test without config", R"({"id":"7","cmd":"TEST"})",
       R"({"id":"7","cmd":"TEST","status":"error","error":"Config is missing"})",
       "T Processing TEST...\n"},
      {"stop with nothing running", R"({"id":"8","cmd":"STOP","config":{}})",
       R"({"id":"8","cmd":"STOP","status":"ok"})", "T Processing STOP...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps the search below from finding a record of an earlier one.
    TempDir tmp;
    Host host(OptionsWithLogIn(tmp));
    host.SendFrame(c.request);
    std::optional<std::string> reply = host.ReadFrame();
    EXPECT_EQ(reply, c.reply);
    host.CloseStdin();
    ASSERT_TRUE(host.Wait());
    std::string log = LogWithoutTimes(toolkit::ReadFile(tmp / kLogName));
    // In this regex dialect [^] matches any character, newlines included, so odd text in the
    // command or ID cannot break the match. What follows the matched record must begin with the
    // case's own log text; the TX record only has to be there somewhere.
    std::regex rx("T RX: [^]*?\\(ID: [^]*?\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, rx)) << log;
    std::string after_rx = log.substr(m.position(0) + m.length(0));
    EXPECT_EQ(after_rx.substr(0, c.log.size()), c.log);
    EXPECT_NE(after_rx.find("T TX: "), std::string::npos);
  }
}

TEST_F(HostTest, FramesComeBackInOrder) {
  Host host(Options());
  std::string batch;
  for (int i = 0; i < 500; ++i)
    batch += toolkit::Frame(R"({"id":")" + std::to_string(i) + R"(","cmd":"PING"})");
  // All requests go out before any reply is read. A reply takes at most 59 bytes with its header,
  // so 500 of them stay under 30 KB and fit a default 64 KiB Linux pipe; the host need not block
  // on output while the test is still sending.
  host.Send(batch);
  for (int i = 0; i < 500; ++i) {
    // ASSERT ends the test at the first wrong or missing reply, where EXPECT could wait out the
    // timeout for each one left.
    ASSERT_EQ(host.ReadFrame(), R"({"id":")" + std::to_string(i) +
                                    R"(","cmd":"PING","status":"pong","data":"pong"})");
  }
  host.CloseStdin();
  EXPECT_TRUE(host.Wait());
}

// Every way the input can end or fail: the last log record, and nothing on standard output.
TEST_F(HostTest, EndOfInputAndReadErrors) {
  // An end that falls right before a header or right before a body counts as closed input; one
  // that falls inside either is an unexpected EOF. So a header announcing 10 gives the first kind
  // of record with nothing behind it, and the second with 5 bytes behind it.
  struct Case {
    const char* name;
    // The explicit lengths in the cases keep the NULs of the headers. In the partial body, 9 takes
    // the four header bytes and the first five characters after them.
    std::string input;
    std::string last_record;
  } cases[] = {
      {"closed before the first frame", "", "T Stdin closed (Browser exited). Exiting.\n"},
      {"two header bytes", std::string("\x0e\x00", 2), "T Read Error: unexpected EOF. Exiting.\n"},
      {"header announcing 10, nothing after", std::string("\x0a\x00\x00\x00", 4),
       "T Stdin closed (Browser exited). Exiting.\n"},
      {"5 of 10 body bytes", std::string("\x0a\x00\x00\x00{\"cmd\"", 9),
       "T Read Error: unexpected EOF. Exiting.\n"},
      {"empty body", std::string("\x00\x00\x00\x00", 4),
       "T Read Error: unexpected end of JSON input. Exiting.\n"},
      {"not json", toolkit::Frame("hello"),
       "T Read Error: invalid character 'h' looking for beginning of value. Exiting.\n"},
      {"garbage after the value", toolkit::Frame(R"({"cmd":"PING"} x)"),
       "T Read Error: invalid character 'x' after top-level value. Exiting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Host host(OptionsWithLogIn(tmp));
    host.Send(c.input);
    host.CloseStdin();
    EXPECT_EQ(host.ReadRest(), "");
    std::optional<int> status = host.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::string log = LogWithoutTimes(toolkit::ReadFile(tmp / kLogName));
    ASSERT_GE(log.size(), c.last_record.size());
    // Compares just the tail, since the startup records come before it.
    EXPECT_EQ(log.substr(log.size() - c.last_record.size()), c.last_record) << log;
  }
}

TEST_F(HostTest, TypeErrorEndsTheHostWithoutReply) {
  Host host(Options());
  host.SendFrame(R"({"id":7,"cmd":"PING"})");
  host.SendFrame(R"({"cmd":"PING"})");
  // Standard input is still open, so the output ends because the type error made the host exit,
  // not because its input ran out. A reply to either frame would show up here.
  EXPECT_EQ(host.ReadRest(), "");
  // An empty optional is not equal to 0, so this one check also fails on a timeout, a nonzero exit
  // code and death by a signal.
  ASSERT_EQ(host.Wait(), 0);
  EXPECT_NE(Log().find("T Read Error: "), std::string::npos);
}

// Where an unset or empty TMPDIR leads (/tmp) is a unit test of config::DiagnosticLogPath, so
// that no test writes to the real /tmp log.
TEST_F(HostTest, LogFileLocation) {
  for (const char* suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    TempDir tmp;
    HostOptions o = Options();
    // Both spellings, with one and with two trailing slashes, must lead to the same log file in
    // tmp.
    o.env[1].second = tmp.path() + suffix;
    Host host(o);
    host.CloseStdin();
    ASSERT_EQ(host.Wait(), 0);
    EXPECT_NE(toolkit::ReadFile(tmp / kLogName).find("=== HOST STARTED"), std::string::npos);
  }
}

TEST_F(HostTest, LogAppendsAcrossRuns) {
  // Each run is waited for before the next starts, so the records cannot interleave and the log
  // must hold two complete runs in order.
  for (int run = 0; run < 2; ++run) {
    Host host(Options());
    host.CloseStdin();
    ASSERT_EQ(host.Wait(), 0);
  }
  std::string log = Log();
  EXPECT_EQ(log, Startup() + "T Stdin closed (Browser exited). Exiting.\n" + Startup() +
                     "T Stdin closed (Browser exited). Exiting.\n");
}

TEST_F(HostTest, UnwritableLogDirectoryLogsToStderr) {
  HostOptions o = Options();
  // Opening a path beneath a regular file fails for root as well, which taking away write
  // permission on a directory would not ensure.
  toolkit::WriteFile(tmp_ / "file", "x");
  o.env[1].second = tmp_ / "file";  // a file where a directory should be
  Host host(o);
  host.SendFrame(R"({"id":"1","cmd":"PING"})");
  EXPECT_EQ(host.ReadFrame(), R"({"id":"1","cmd":"PING","status":"pong","data":"pong"})");
  host.CloseStdin();
  EXPECT_EQ(host.ReadRest(), "");
  ASSERT_EQ(host.Wait(), 0);
  std::string err = LogWithoutTimes(toolkit::ReadFile(tmp_ / "stderr.txt"));
  EXPECT_NE(err.find("=== HOST STARTED"), std::string::npos);
  EXPECT_NE(err.find("T RX: PING (ID: 1)\nT Replying PONG\nT TX: PING - pong\n"),
            std::string::npos);
  EXPECT_NE(err.find("T Stdin closed (Browser exited). Exiting.\n"), std::string::npos);
}

TEST_F(HostTest, HomeUnset) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Tests whether the optional holds a value, not whether the string is empty: nullopt removes
    // HOME, while "" sets it to nothing. Both must give the same log.
    SCOPED_TRACE(home ? "empty" : "unset");
    TempDir tmp;
    HostOptions o = Options();
    o.env[0].second = home;
    o.env[1].second = tmp.path();
    Host host(o);
    host.SendFrame(R"({"cmd":"PING"})");
    EXPECT_TRUE(host.ReadFrame());
    host.CloseStdin();
    ASSERT_EQ(host.Wait(), 0);
    std::string log = LogWithoutTimes(toolkit::ReadFile(tmp / kLogName));
    // The two records must be adjacent: the host reports the missing HOME and goes straight on to
    // its message loop.
    EXPECT_NE(
        log.find("T Error getting install dir: $HOME is not defined\nT Starting Message Loop...\n"),
        std::string::npos)
        << log;
  }
}

TEST_F(HostTest, TerminationSignalsEndTheHost) {
  for (auto [signo, name] :
       {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    Host host(OptionsWithLogIn(tmp));
    host.SendFrame(R"({"cmd":"PING"})");
    ASSERT_TRUE(host.ReadFrame());  // the host is now waiting in its read
    ::kill(host.pid(), signo);
    // Standard input stays open throughout, so the signal is what ends the host. The handled
    // signal must show as a normal exit with status 0, and its record must be the last one in the
    // log.
    std::optional<int> status = host.Wait(toolkit::kPromptly);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::string log = LogWithoutTimes(toolkit::ReadFile(tmp / kLogName));
    std::string want = std::string("T Signal ") + name + " received. Exiting.\n";
    ASSERT_GE(log.size(), want.size());
    EXPECT_EQ(log.substr(log.size() - want.size()), want);
  }
}

TEST_F(HostTest, ClosedStdoutTakesTheWriteErrorPath) {
  Host host(Options());
  // Closed before the request goes out. The other way round, the reply could land in the pipe's
  // buffer and the write would succeed.
  host.CloseStdout();
  host.SendFrame(R"({"cmd":"PING"})");
  std::optional<int> status = host.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::string log = Log();
  // The TX record comes before the write error, so its presence in a log does not prove that the
  // reply was delivered.
  const std::string want =
      "T TX: PING - pong\nT Write Error: write /dev/stdout: Broken pipe. Exiting.\n";
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(log.substr(log.size() - want.size()), want);
}

// A header announcing 4 GiB followed by a few bytes must not make the host reserve the whole
// announced length.
TEST_F(HostTest, HugeAnnouncedLengthCostsOnlyWhatArrives) {
  Host host(Options());
  host.Send(std::string("\xff\xff\xff\xff", 4) + std::string(100, ' '));
  // The header that SendFrame adds is just four more body bytes here, so 100 + 4 + 1048576 =
  // 1048680 bytes arrive of the 4294967295 announced.
  host.SendFrame(std::string(1 << 20, ' '));  // 1 MiB more of the same body
  host.CloseStdin();
  // The host takes in all that was sent before it sees the end; its peak resident set over its
  // whole run shows what it reserved.
  rusage usage{};
  // The status is checked first because usage is filled in only once the host has ended. The 64
  // MiB limit below lies far above the 1 MiB that arrives and far below the 4 GiB announced.
  ASSERT_EQ(host.Wait(std::chrono::milliseconds(10000), &usage), 0);
  // On Linux the figure also covers the test process's own peak before the host's exec (glibc's
  // posix_spawn shares the address space until then): a few MiB.
  EXPECT_LT(toolkit::MaxResidentKiB(usage), 64 * 1024);
  EXPECT_NE(Log().find("T Read Error: unexpected EOF. Exiting.\n"), std::string::npos);
}

// An exception that nothing catches in the main flow (here: memory runs out under a frame of
// 1 GiB) ends the host through the last resort: one "CRITICAL PANIC" record with a stack, the
// exit actions, status 0.
TEST_F(HostTest, UnexpectedFailureIsLoggedWithAStack) {
#ifdef WEXO_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (!toolkit::FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  HostOptions o = Options();
  // The limit is about 381 MiB of address space, less than the announced body needs. prlimit
  // replaces itself with the host, so the pid and exit status are the host's own.
  o.wrapper = {"/usr/bin/prlimit", "--as=400000000"};
  Host host(o);
  // Little-endian 0x40000000 is 1073741824 bytes, which the 1024 chunks of 1 MiB below would fill
  // exactly.
  host.Send(std::string("\x00\x00\x00\x40", 4));  // 1 GiB announced
  const std::string chunk(1 << 20, ' ');
  // Send throws once the host has gone, which is expected here; the checks after the loop decide
  // the outcome.
  try {
    for (int i = 0; i < 1024; ++i) host.Send(chunk);
  } catch (const std::runtime_error&) {
    // the host has ended before taking it all
  }
  std::optional<int> status = host.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string log = Log();
  size_t at = log.find("T CRITICAL PANIC: std::bad_alloc\nStack: ");
  ASSERT_NE(at, std::string::npos) << log;
  // The text searched for is itself 40 characters long, so more than 20 must follow it.
  EXPECT_GT(log.size() - at, 60u) << "a stack dump follows";
  // The failure must end the run by itself: a host that went on to its normal end of input would
  // leave this record.
  EXPECT_EQ(log.find("Stdin closed"), std::string::npos);
}

}  // namespace
