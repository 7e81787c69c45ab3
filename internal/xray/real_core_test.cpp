// The real proxy core (toolkit::RealCorePath()) started through Start and StartTest: a request
// through its SOCKS5 port reaches a local HTTP server.
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/xray/manager.h"
#include "internal/xray/test_support.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/programs.h"

namespace xray {
namespace {

constexpr char kBody[] = "hello from the far side";

#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

bool SendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), kNoSignal) == static_cast<ssize_t>(data.size());
}

bool RecvExactly(int fd, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Sends `request` to host:port through the SOCKS5 proxy on 127.0.0.1:socks_port (no
// authentication, CONNECT by domain name) and returns everything that comes back.
Result<std::string> FetchThroughSocks(int64_t socks_port, const std::string& host, int port,
                                      const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(socks_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  auto fail = [fd](const std::string& what) {
    ::close(fd);
    return Error{what};
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || !RecvExactly(fd, 2, &reply) ||
      reply != std::string("\x05\x00", 2)) {
    return fail("greeting");
  }
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(host.size());
  connect += host;
  connect += static_cast<char>(port >> 8);
  connect += static_cast<char>(port & 0xff);
  if (!SendAll(fd, connect) || !RecvExactly(fd, 4, &reply) || reply[1] != 0) {
    return fail("connect request");
  }
  size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    if (!RecvExactly(fd, 1, &reply)) return fail("bound address");
    rest = static_cast<unsigned char>(reply[0]);
  }
  if (!RecvExactly(fd, rest + 2, &reply)) return fail("bound address");
  if (!SendAll(fd, request)) return fail("request");
  // Up to the end of kBody: the core may hold the connection open for a while after the
  // server has closed its side.
  std::string response;
  char buf[1024];
  for (ssize_t n;
       response.find(kBody) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return response;
}

class RealCoreTest : public CoreTest {
 protected:
  void SetUp() override {
    if (!toolkit::RealCoreAvailable()) GTEST_SKIP() << toolkit::RealCoreMissing();
    InstallCore(toolkit::RealCorePath());
  }

  // A request through the core's port reaches `server`, which the outbound redirects to.
  static void ExpectProxied(int64_t socks_port, const toolkit::HttpServer& server) {
    const std::string request = "GET /probe HTTP/1.0\r\nHost: wexo-e2e.test\r\n\r\n";
    Result<std::string> response = FetchThroughSocks(socks_port, "wexo-e2e.test", 80, request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *response;
    EXPECT_NE(response->find(kBody), std::string::npos) << *response;
    EXPECT_EQ(server.Requests(), std::vector<std::string>{request});
  }

  static std::string Outbound(int port) {
    return R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(port) +
           R"("},"tag":"proxy"})";
  }
};

TEST_F(RealCoreTest, StartCarriesTrafficUntilStop) {
  toolkit::HttpServer server(200, kBody);
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> port = Start(install_, Outbound(server.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(port) << port.error().text;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  RecordProperty("start_ms", std::to_string(ms));
  std::fprintf(stderr, "Start of the real core until ready: %.1f ms\n", ms);
  ASSERT_TRUE(coreProcess);
  const pid_t pid = coreProcess->pid;

  ExpectProxied(*port, server);

  Stop();
  EXPECT_TRUE(Reaped(pid));
  EXPECT_FALSE(Connects(*port));
}

TEST_F(RealCoreTest, TestCoreCarriesTrafficUntilCleanup) {
  toolkit::HttpServer server(200, kBody);
  Result<TestCore> test = StartTest(install_, Outbound(server.port()));
  ASSERT_TRUE(test) << test.error().text;

  ExpectProxied(test->port, server);

  test->cleanup();
  EXPECT_FALSE(Connects(test->port));
  EXPECT_TRUE(TestConfigsLeft().empty());
}

}  // namespace
}  // namespace xray
