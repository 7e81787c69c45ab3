// Two hosts of one user on one install directory (two browsers, two profiles, or an extension
// that connects twice), with the real proxy core.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core_fixture.h"
#include "tests/toolkit/net.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary
using e2e::CoreTest;
using messaging::Message;

// Each host's proxy and tests go to a site of its own, which answers in its own way: a reply that
// shows the other site's answer came through a core that read the other host's configuration.
TEST_F(CoreTest, TwoHostsStartingTogetherEachGetTheirOwnOutbound) {
  constexpr int kRounds = 20;
  constexpr int kTests = 6;
  struct Side {
    HttpServer site;
    std::string code;    // the status line's code of a fetch through its proxy
    std::string status;  // what its tests reply
    std::string error;
  };
  Side sides[2] = {{HttpServer(204), "204", "ok", ""},
                   {HttpServer(404), "404", "error", "HTTP 404"}};
  Host a(Options()), b(Options());
  Host* hosts[2] = {&a, &b};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both STARTs and both bursts of TESTs reach the hosts at the same moment.
    std::string burst[2];
    for (int h = 0; h < 2; ++h) {
      const std::string outbound = RedirectOutbound(sides[h].site.port());
      burst[h] = Frame(Request("s", "START", outbound));
      for (int t = 0; t < kTests; ++t) {
        burst[h] += Frame(Request("t" + std::to_string(t), "TEST", outbound));
      }
    }
    a.Send(burst[0]);
    b.Send(burst[1]);
    for (int h = 0; h < 2; ++h) {
      SCOPED_TRACE(h == 0 ? "first host" : "second host");
      for (int i = 0; i < 1 + kTests; ++i) {
        Message reply = Decode(hosts[h]->ReadFrame());
        if (reply.Cmd == "START") {
          ASSERT_EQ(reply.Status, "ok") << reply.Error;
          Result<std::string> page = SocksGet(reply.Port, "wexo-e2e.test", "/");
          ASSERT_TRUE(page) << page.error().text;
          EXPECT_NE(page->find(" " + sides[h].code + " "), std::string::npos) << *page;
          continue;
        }
        EXPECT_EQ(reply.Status, sides[h].status) << reply.Id << ": " << reply.Error;
        EXPECT_EQ(reply.Error, sides[h].error) << reply.Id;
      }
    }
    if (HasFailure()) break;
  }
  a.CloseStdin();
  b.CloseStdin();
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(Cores().empty());
}

}  // namespace
