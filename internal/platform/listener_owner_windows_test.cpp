#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "internal/platform/child_group.h"
#include "internal/platform/fake_core_test.h"
#include "internal/platform/listener_owner.h"
#include "internal/platform/spawn.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/eventually.h"

namespace platform {
namespace {

// A fake core in `mode` whose configuration names `port`, leading a group of its own as the
// host starts its cores; its group killed and its leader reaped with the object.
class FakeCore {
 public:
  FakeCore(const testing::Folder& dir, int port, const std::string& mode) {
    toolkit::ScopedEnv env("FAKE_CORE_MODE", mode);
    Result<ProcessId> pid =
        Spawn(testing::FakeCoreOptions(testing::ConfigWithPort(dir, port), true));
    EXPECT_TRUE(pid) << pid.error().text;
    pid_ = pid ? *pid : 0;
  }
  ~FakeCore() {
    if (pid_ <= 0) return;
    KillGroup(pid_);
    Reap(pid_);
    AwaitGroupGone(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  ProcessId pid() const { return pid_; }

 private:
  ProcessId pid_ = 0;
};

// A socket of this process listening on `port` at `address` ("127.0.0.1", "0.0.0.0", or "::"
// for both families); INVALID_SOCKET when the system cannot make it. Closed with the object.
class Listening {
 public:
  Listening(int port, const std::string& address) {
    const bool v6 = address == "::";
    s_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s_ == INVALID_SOCKET) return;
    int ok;
    if (v6) {
      DWORD off = 0;
      ::setsockopt(s_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = ::htons(static_cast<u_short>(port));
      addr.sin6_addr = in6addr_any;
      ok = ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = ::htons(static_cast<u_short>(port));
      ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
      ok = ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (ok != 0 || ::listen(s_, 4) != 0) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~Listening() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Wine names no listener's owner (pid 0): such a listener is unknown, so the child's own is
// found the child's still.
TEST(ListenerOnWindowsTest, TellsTheChildsListener) {
  testing::Folder dir;
  struct Case {
    const char* name;
    const char* mode;  // "listen": the core listens; "wrap": its own child does; "never": none
    Listener want;
  } cases[] = {
      {"the child listens", "listen", Listener::kChild},
      {"a process of the child's job listens", "wrap", Listener::kChild},
      {"nobody listens", "never", Listener::kStranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreePort();
    ASSERT_GT(port, 0);
    FakeCore child(dir, port, c.mode);
    ASSERT_GT(child.pid(), 0);
    if (c.want == Listener::kChild) {
      ASSERT_TRUE(toolkit::Eventually([&] { return testing::Accepts(port); }));
    }
    Result<Listener> who = ListenerOn(port, child.pid());
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(*who, c.want);
  }
}

TEST(ListenerOnWindowsTest, TellsAStrangersListenerNotUnderWine) {
  if (testing::UnderWine()) GTEST_SKIP() << "wine names no listener's owner";
  testing::Folder dir;
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    const int port = testing::FreePort();
    ASSERT_GT(port, 0);
    Listening stranger(port, address);
    if (!stranger.valid() && std::string(address) == "::") continue;  // no IPv6 here
    ASSERT_TRUE(stranger.valid());
    FakeCore child(dir, port, "never");
    ASSERT_GT(child.pid(), 0);
    Result<Listener> who = ListenerOn(port, child.pid());
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(*who, Listener::kStranger);
  }
}

}  // namespace
}  // namespace platform
