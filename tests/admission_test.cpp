// Admission control of TEST through the real executable: the fake core records when each test
// core starts and listens, so the tests see the start-up limit, the start order, and what the end
// of input leaves; the real core shows that a small descriptor limit gives no misleading errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/latency/limits.h"
#include "tests/core_fixture.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using messaging::Message;
using std::chrono::milliseconds;

// What the fake core recorded: "start" or "ready", the test's name, microseconds.
struct CoreEvent {
  std::string what;
  std::string name;
  long long us = 0;
};

// The events without the starts of cores that never listened. Other programs beside this test
// (other tests' hosts and cores) may take a probed port before a core binds it; the host then
// starts the same tests again on new ports, or halves a shared core that could not bind.
std::vector<CoreEvent> WithoutLostStarts(const std::vector<CoreEvent>& events) {
  std::vector<CoreEvent> kept;
  for (size_t i = 0; i < events.size(); ++i) {
    bool listened = events[i].what != "start";
    for (size_t j = i + 1; j < events.size() && !listened; ++j) {
      if (events[j].name != events[i].name) continue;
      listened = events[j].what == "ready";
      break;
    }
    if (listened) kept.push_back(events[i]);
  }
  return kept;
}

// The start-up limit the host picks on this machine (the descriptor limit does not bind it).
int HostStartups() { return latency::DefaultLimits(latency::CpuCount(), 4096).startups; }

// The host with the fake core as bin/xray in a home of the test's own.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = InstallDirOf(home_.path());
    MakeDirs(install_ + "/bin");
    std::filesystem::create_symlink(TestProgram("fake_core"), install_ + "/bin/xray");
  }
  HostOptions Options(const std::string& mode) {
    HostOptions o;
    o.env = {{"HOME", home_.path()},
             {"TMPDIR", tmp_.path()},
             {"FAKE_CORE_MODE", mode},
             {"FAKE_CORE_STARTS", starts_file_}};
    return o;
  }
  // A TEST whose core records itself under `name`.
  static std::string NamedTest(const std::string& name) {
    return Request(name, "TEST",
                   R"({"protocol":"freedom","tag":"proxy","testName":")" + name + R"("})");
  }
  // The recorded events of test cores, by time.
  std::vector<CoreEvent> TestCoreEvents() {
    std::vector<CoreEvent> events;
    std::istringstream in(ReadFile(starts_file_));
    for (CoreEvent e; in >> e.what >> e.name >> e.us;) {
      if (e.name != "config_run.json") events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const CoreEvent& a, const CoreEvent& b) { return a.us < b.us; });
    return events;
  }
  size_t CoresStarted() {
    std::vector<CoreEvent> events = TestCoreEvents();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [](const CoreEvent& e) { return e.what == "start"; }));
  }
  bool NothingLeft() {
    return ProcessesMentioning(install_ + "/config/").empty() &&
           NamesIn(install_ + "/config", "config_test_").empty();
  }

  TempDir home_;
  TempDir tmp_;
  std::string install_;
  std::string starts_file_ = tmp_ / "core_starts";
};

// Cores that start up slowly (300 ms to listen): at most the start-up limit of them start at
// once, and they take the TESTs in the order in which they came, each core a run of consecutive
// TESTs (those that waited together share it). The slow start-up keeps a test from being
// overtaken by later ones merely because its thread was not scheduled for a moment.
TEST_F(AdmissionTest, TestCoresStartInArrivalOrderWithinTheStartupLimit) {
  const latency::Limits limits = latency::DefaultLimits(latency::CpuCount(), 4096);
  const int n = 3 * limits.startups * limits.group + 2;
  Host host(Options("late:300"));
  std::string frames;
  for (int i = 0; i < n; ++i) frames += Frame(NamedTest("t" + std::to_string(100 + i)));
  host.Send(frames);
  for (int i = 0; i < n; ++i) {
    // The fake core closes every connection: the check fails, but the test ran.
    Message reply = Decode(host.ReadFrame());
    EXPECT_EQ(reply.Status, "error");
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);

  std::vector<CoreEvent> events = WithoutLostStarts(TestCoreEvents());
  int starting = 0, most = 0, starts = 0;
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (const CoreEvent& e : events) {
    SCOPED_TRACE(e.what + " " + e.name);
    if (e.what != "start") {
      --starting;
      continue;
    }
    ++starts;
    most = std::max(most, ++starting);
    std::vector<int> tests;
    std::istringstream names(e.name);
    for (std::string name; std::getline(names, name, ',');) {
      tests.push_back(std::stoi(name.substr(1)) - 100);
    }
    ASSERT_FALSE(tests.empty());
    EXPECT_LE(tests.size(), static_cast<size_t>(limits.group));
    for (size_t k = 0; k < tests.size(); ++k) {
      const int t = tests[k];
      ASSERT_TRUE(t >= 0 && t < n);
      EXPECT_FALSE(seen[static_cast<size_t>(t)]) << "one core per test";
      if (k > 0) {
        EXPECT_EQ(t, tests[k - 1] + 1) << "a core's tests are consecutive";
      }
      // Cores admitted together may start in either order; a core overtakes no more tests than
      // those of the start-ups beside it.
      const auto overtaken = std::count(seen.begin(), seen.begin() + t, false);
      EXPECT_LT(overtaken, static_cast<long>(limits.startups * limits.group));
      seen[static_cast<size_t>(t)] = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n) << "every test had a core";
  EXPECT_EQ(events.size(), static_cast<size_t>(2 * starts)) << "every core listened";
  EXPECT_LE(most, limits.startups);
  EXPECT_TRUE(Eventually([this] { return NothingLeft(); }));
}

// Test cores that never listen hold their start-up slots (for the 5 s readiness bound); the end of
// input drops the TESTs behind them: no reply, no core started for them, nothing left behind.
// One test whose outbound keeps a shared core from listening: the group's start waits one bound
// for the whole core, not one per inbound, then counts as failed and is halved, so that every
// other test gets a core that listens; the bad one ends on a core of its own.
TEST_F(AdmissionTest, AnOutboundThatKeepsASharedCoreFromListeningHoldsOnlyItself) {
  const std::vector<std::string> names = {"t100", "t101", "bad", "t103"};
  Host host(Options("never-with:\"bad\""));
  std::string frames;
  for (const std::string& name : names) frames += Frame(NamedTest(name));
  host.Send(frames);
  for (size_t i = 0; i < names.size(); ++i) {
    // The fake core closes every connection: the check fails, but the test ran.
    EXPECT_EQ(Decode(host.ReadFrame(milliseconds(120000))).Status, "error");
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  std::set<std::string> ready;
  for (const CoreEvent& e : TestCoreEvents()) {
    std::istringstream in(e.name);
    for (std::string name; e.what == "ready" && std::getline(in, name, ',');) ready.insert(name);
  }
  EXPECT_EQ(ready, (std::set<std::string>{"t100", "t101", "t103"}));
  EXPECT_TRUE(NothingLeft());
}

// One test whose outbound crashes or freezes the core it shares: every test on that core fails
// because of it, so each runs again on a core of its own; the one that crashes its own core too
// says so.
TEST_F(AdmissionTest, TestsOfACoreThatCrashedOrFrozeRunAgainAlone) {
  struct Case {
    const char* mode;
    std::string bad_error;  // a prefix of the bad test's error
  } cases[] = {
      {"crash-with:\"bad\"", "xray core ended during the test: core exited with status 3"},
      {"freeze-with:\"bad\"", "Get \"http://www.gstatic.com/generate_204\": Connection timed out"},
  };
  const std::vector<std::string> names = {"t100", "t101", "bad", "t103"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(starts_file_);
    Host host(Options(c.mode));
    std::string frames;
    for (const std::string& name : names) frames += Frame(NamedTest(name));
    host.Send(frames);
    std::map<std::string, std::string> errors;
    for (size_t i = 0; i < names.size(); ++i) {
      Message reply = Decode(host.ReadFrame());
      // The fake core closes every connection: the check fails, but the test ran.
      EXPECT_EQ(reply.Status, "error");
      errors[reply.Id] = reply.Error;
    }
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(errors["bad"].substr(0, c.bad_error.size()), c.bad_error) << errors["bad"];
    // Tests that waited together shared a core; which did depends on when each arrived.
    std::set<std::string> alone, beside_bad{"bad"};
    for (const CoreEvent& e : TestCoreEvents()) {
      if (e.what != "start") continue;
      if (e.name.find(',') == std::string::npos) alone.insert(e.name);
      if (("," + e.name + ",").find(",bad,") == std::string::npos) continue;
      std::istringstream in(e.name);
      for (std::string name; std::getline(in, name, ',');) beside_bad.insert(name);
    }
    for (const char* name : {"t100", "t101", "t103"}) {
      EXPECT_EQ(errors[name].find("core ended"), std::string::npos) << errors[name];
      EXPECT_EQ(errors[name].find("timed out"), std::string::npos) << errors[name];
    }
    for (const std::string& name : beside_bad) EXPECT_EQ(alone.count(name), 1u) << name;
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(AdmissionTest, EndOfInputDropsWaitingTests) {
  const size_t startups = static_cast<size_t>(HostStartups());
  // More tests than full groups on every start-up slot hold, so that some wait however the
  // groups form: every slot then takes a core at once, long before a core that never listens
  // reaches its bound and is split.
  const int n = HostStartups() * latency::DefaultLimits(latency::CpuCount(), 4096).group + 4;
  Host host(Options("never"));
  std::string frames;
  for (int i = 0; i < n; ++i) frames += Frame(NamedTest("t" + std::to_string(i)));
  host.Send(frames);
  // At least: a poll on a loaded machine may come late. That no more than these ever start is
  // checked at the end.
  ASSERT_TRUE(Eventually([&] { return CoresStarted() >= startups; }));
  host.CloseStdin();
  EXPECT_EQ(host.ReadRest(), "") << "no reply after the end of input";
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(CoresStarted(), startups);
  EXPECT_TRUE(NothingLeft());
}

// 400 TESTs wait behind test cores that never listen; PING, START and STOP are answered at once,
// and START's core does not wait for a test's start-up slot.
TEST_F(AdmissionTest, OtherCommandsAreAnsweredWhile400TestsWait) {
  Host host(Options("tests-never"));
  std::string frames;
  for (int i = 0; i < 400; ++i) frames += Frame(NamedTest("t" + std::to_string(i)));
  frames += Frame(Request("p", "PING"));
  frames += Frame(Request("s", "START", R"({"protocol":"freedom","tag":"proxy"})"));
  frames += Frame(Request("x", "STOP"));
  host.Send(frames);
  std::map<std::string, Message> replies;
  int test_replies = 0;
  while (replies.size() < 3) {
    std::optional<std::string> body = host.ReadFrame();
    ASSERT_TRUE(body);
    Message m = Decode(body);
    if (m.Cmd == "TEST") {
      ++test_replies;
    } else {
      replies[m.Id] = m;
    }
  }
  // A TEST answers only after its core's 5 s readiness bound; a few may on a slow machine.
  EXPECT_LT(test_replies, 10);
  EXPECT_EQ(replies["p"].Status, "pong");
  EXPECT_EQ(replies["s"].Status, "ok") << replies["s"].Error;
  EXPECT_GT(replies["s"].Port, 0);
  EXPECT_EQ(replies["x"].Status, "ok");
  EXPECT_LT(CoresStarted(), 20u) << "the 400 TESTs wait, their cores are not started";
  host.CloseStdin();
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(NothingLeft());
}

class DescriptorLimitTest : public e2e::CoreTest {};

// Under a limit of 64 open files (the host cannot raise it) 40 TESTs at once either succeed or
// say that descriptors ran out, never that a connection failed; the host goes on serving.
TEST_F(DescriptorLimitTest, SmallLimitGivesClearErrorsAndTheHostKeepsServing) {
  if (!FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  HttpServer site;
  HostOptions o = Options();
  o.wrapper = {"/usr/bin/prlimit", "--nofile=64:64"};
  Host host(o);
  std::string frames;
  for (int i = 0; i < 40; ++i) {
    frames += Frame(Request("t" + std::to_string(i), "TEST", RedirectOutbound(site.port())));
  }
  host.Send(frames);
  int ok = 0;
  for (int i = 0; i < 40; ++i) {
    Message reply = Decode(host.ReadFrame());
    if (reply.Status == "ok") {
      ++ok;
    } else {
      EXPECT_NE(reply.Error.find("Too many open files"), std::string::npos) << reply.Error;
    }
  }
  EXPECT_GT(ok, 0);
  host.SendFrame(Request("p", "PING"));
  EXPECT_EQ(Decode(host.ReadFrame()).Status, "pong");
  for (int i = 0; i < 5; ++i) {
    host.SendFrame(Request("later" + std::to_string(i), "TEST", RedirectOutbound(site.port())));
  }
  for (int i = 0; i < 5; ++i) {
    Message reply = Decode(host.ReadFrame());
    EXPECT_EQ(reply.Status, "ok") << reply.Id << ": " << reply.Error;
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(TestConfigs().empty());
}

}  // namespace
