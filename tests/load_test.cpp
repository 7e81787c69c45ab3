// A heavy mixed load on the real executable with the real core: 20,000 pipelined PINGs with
// random ids, 50 TESTs and a few START/STOP pairs; every request answered exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "internal/messaging/native.h"
#include "tests/core_fixture.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;
using std::chrono::milliseconds;

struct Load {
  std::string bytes;
  std::map<std::string, std::string> expected;  // id -> the status its reply must carry
  int frames = 0;
  int loop_replies = 0;  // replies written by the loop (every request but a TEST with config)
};

Load MakeLoad(int site_port, int pings, int tests, int start_stop_pairs) {
  std::vector<char> kinds(static_cast<size_t>(pings), 'P');
  kinds.insert(kinds.end(), static_cast<size_t>(tests), 'T');
  kinds.insert(kinds.end(), static_cast<size_t>(start_stop_pairs), 'S');
  std::mt19937_64 rng(42);
  std::shuffle(kinds.begin(), kinds.end(), rng);
  Load load;
  auto add = [&](const std::string& id, const std::string& body, const char* status, bool by_loop) {
    load.bytes += Frame(body);
    load.expected[id] = status;
    ++load.frames;
    load.loop_replies += by_loop;
  };
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string n = std::to_string(i);
    if (kinds[i] == 'T') {
      add("test-" + n, Request("test-" + n, "TEST", RedirectOutbound(site_port)), "ok", false);
    } else if (kinds[i] == 'S') {
      add("start-" + n, Request("start-" + n, "START", RedirectOutbound(site_port)), "ok", true);
      add("stop-" + n, Request("stop-" + n, "STOP"), "ok", true);
    } else {
      const std::string id = std::to_string(rng());
      add(id, Request(id, "PING"), "pong", true);
    }
  }
  return load;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class LoadTest : public CoreTest {};

TEST_F(LoadTest, EveryRequestAnsweredExactlyOnce) {
  HttpServer site;
  Load load = MakeLoad(site.port(), 20000, 50, 3);
  Host host(Options());
  std::thread writer([&] { host.Send(load.bytes); });
  std::map<std::string, int> answered;
  for (size_t i = 0; i < load.expected.size(); ++i) {
    std::optional<std::string> body = host.ReadFrame(milliseconds(30000));
    ASSERT_TRUE(body) << "after " << i << " replies";
    Message reply = Decode(body);
    ASSERT_TRUE(load.expected.count(reply.Id)) << *body;
    EXPECT_EQ(reply.Status, load.expected[reply.Id]) << *body;
    ++answered[reply.Id];
  }
  writer.join();
  host.CloseStdin();
  EXPECT_EQ(host.ReadRest(), "");
  EXPECT_EQ(host.Wait(), 0);
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(answered.size(), load.expected.size());

  const std::string log = Log();
  EXPECT_EQ(Count(log, " RX: "), static_cast<size_t>(load.frames));
  EXPECT_EQ(Count(log, " TX: "), static_cast<size_t>(load.loop_replies));
  EXPECT_EQ(Count(log, "Processing TEST..."), 50u);
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(TestConfigs().empty());
}

TEST_F(LoadTest, EndOfInputInTheMiddle) {
  HttpServer site;
  Load load = MakeLoad(site.port(), 20000, 50, 3);
  Host host(Options());
  // Half the load, then the input ends while replies are still being written.
  size_t half = 0;
  for (int i = 0; i < load.frames / 2; ++i) {
    half += 4 + messaging::DecodeFixed32(load.bytes.data() + half);
  }
  std::thread writer([&] {
    host.Send(std::string_view(load.bytes).substr(0, half));
    host.CloseStdin();
  });
  std::string rest = host.ReadRest(milliseconds(30000));
  writer.join();
  std::optional<int> status = host.Wait(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Whatever came out is whole frames, each a known id answered once.
  std::map<std::string, int> answered;
  for (size_t pos = 0; pos < rest.size();) {
    ASSERT_GE(rest.size() - pos, 4u);
    uint32_t n = messaging::DecodeFixed32(rest.data() + pos);
    ASSERT_LE(pos + 4 + n, rest.size());
    Message reply = Decode(rest.substr(pos + 4, n));
    EXPECT_TRUE(load.expected.count(reply.Id));
    EXPECT_EQ(++answered[reply.Id], 1) << reply.Id;
    pos += 4 + n;
  }
  EXPECT_TRUE(Cores().empty());
  EXPECT_TRUE(TestConfigs().empty());
}

}  // namespace
