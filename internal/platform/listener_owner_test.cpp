#include "internal/platform/listener_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "internal/platform/child_group.h"
#include "internal/platform/fd.h"
#include "internal/platform/loopback.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/programs.h"

namespace platform {
namespace {

// A fake core in `mode` whose configuration names `port`; killed and reaped with the object.
class FakeCore {
 public:
  FakeCore(const toolkit::TempDir& dir, int64_t port, const std::string& mode) {
    const std::string config = dir / ("config_" + std::to_string(port) + ".json");
    toolkit::WriteFile(config, "{\"port\": " + std::to_string(port) + "}");
    SpawnOptions options;
    options.path = toolkit::TestProgram("fake_core");
    options.argv = {options.path, "-c", config};
    options.new_process_group = true;  // as the host starts its cores
    ::setenv("FAKE_CORE_MODE", mode.c_str(), 1);
    Result<ProcessId> pid = Spawn(options);
    ::unsetenv("FAKE_CORE_MODE");
    pid_ = pid ? *pid : 0;
  }
  ~FakeCore() {
    if (pid_ > 0) {
      KillGroup(pid_);
      Reap(pid_);
      AwaitGroupGone(pid_, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    }
  }
  ProcessId pid() const { return pid_; }

 private:
  ProcessId pid_ = 0;
};

// A listening socket of this process on `port` at `address` ("127.0.0.1", "0.0.0.0", or "::"
// for both families); holds none when the system cannot make it.
Fd Listen(int64_t port, const std::string& address) {
  const bool v6 = address == "::";
  Fd fd(SocketCloexec(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  int ok;
  if (v6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (ok != 0 || ::listen(fd.get(), 4) != 0) fd.reset();
  return fd;
}

TEST(ListenerOnTest, TellsTheChildsListenerFromAStrangers) {
  toolkit::TempDir dir;
  struct Case {
    const char* name;
    const char* child_mode;  // "listen": the child listens on the port; "wrap": the child's own
                             // child does; "never": neither does
    const char* stranger;    // where this process listens on the port; "" nowhere
    Listener want;
  } cases[] = {
      {"the child listens", "listen", "", Listener::kChild},
      {"a process of the child's group listens", "wrap", "", Listener::kChild},
      {"a stranger on 127.0.0.1", "never", "127.0.0.1", Listener::kStranger},
      {"a stranger on any IPv4 address", "never", "0.0.0.0", Listener::kStranger},
      {"a stranger on any address of both families", "never", "::", Listener::kStranger},
      {"nobody listens", "never", "", Listener::kStranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> port = FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().text;
    Fd stranger;
    if (*c.stranger != '\0') {
      stranger = Listen(*port, c.stranger);
      if (!stranger.valid() && std::strcmp(c.stranger, "::") == 0) continue;  // no IPv6 here
      ASSERT_TRUE(stranger.valid()) << std::strerror(errno);
    }
    FakeCore child(dir, *port, c.child_mode);
    ASSERT_GT(child.pid(), 0);
    if (std::strcmp(c.child_mode, "never") != 0 && *c.stranger == '\0') {
      ASSERT_TRUE(toolkit::Eventually([&] { return toolkit::Connects(*port); }));
    }
    Result<Listener> who = ListenerOn(*port, child.pid());
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(*who, c.want);
  }
}

// Where the descriptors of part of the core's group cannot be read, the socket's owner decides.
TEST(ListenerOnTest, JudgesWhatItCouldSee) {
  constexpr uint32_t kMe = 1000, kOther = 1001;
  struct Case {
    const char* name;
    std::vector<ListeningSocket> listeners;
    GroupSockets group;
    Listener want;
  } cases[] = {
      {"nobody listens", {}, {{}, true}, Listener::kStranger},
      {"the group holds it", {{7, kOther}}, {{7}, false}, Listener::kChild},
      {"the group holds both families' sockets",
       {{7, kMe}, {8, kMe}},
       {{7, 8}, false},
       Listener::kChild},
      {"a socket outside a readable group", {{7, kMe}}, {{8}, false}, Listener::kStranger},
      {"one of two outside a readable group",
       {{7, kMe}, {9, kMe}},
       {{7}, false},
       Listener::kStranger},
      {"this user's socket, the group unreadable", {{7, kMe}}, {{}, true}, Listener::kChild},
      {"another user's socket, the group unreadable",
       {{7, kOther}},
       {{}, true},
       Listener::kStranger},
      {"the group's and another user's", {{7, kMe}, {9, kOther}}, {{7}, true}, Listener::kStranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeListeners(c.listeners, c.group, kMe), c.want);
  }
}

}  // namespace
}  // namespace platform
