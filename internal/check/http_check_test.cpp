#include "internal/check/http_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <link.h>
#endif

#include "internal/platform/sys.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"

namespace check {
namespace {

using std::chrono::milliseconds;
using toolkit::Delivery;
using toolkit::HttpServer;
using toolkit::ProxyMode;
using toolkit::ProxyRequest;
using toolkit::RefusingPort;
using toolkit::Route;
using toolkit::ScopedEnv;
using toolkit::ScriptedHttpServer;
using toolkit::SocksServer;

// Whether libcurl is loaded into this process: the dynamic loader's list of loaded images.
bool LibcurlMapped() {
#ifdef __APPLE__
  for (uint32_t i = 0; i < _dyld_image_count(); ++i) {
    const char* name = _dyld_get_image_name(i);
    if (name != nullptr && std::strstr(name, "libcurl") != nullptr) return true;
  }
  return false;
#else
  auto visit = [](dl_phdr_info* info, size_t, void*) -> int {
    return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libcurl") != nullptr;
  };
  return dl_iterate_phdr(visit, nullptr) != 0;
#endif
}

// Taken before main, so before any test has run a check: linked libraries are loaded by now.
const bool kLibcurlMappedAtStart = LibcurlMapped();

// A library that loads but is not libcurl.
const char* OtherLibrary() {
#ifdef __APPLE__
  return "/usr/lib/libSystem.B.dylib";
#else
  return "libm.so.6";
#endif
}

const std::vector<Route> kRoutes = {
    {"/generate_204", 204},
    {"/body", 200, 1000},
    {"/large", 200, 10 << 20},
    {"/stall", 200, 10 << 20, "", Delivery::kStall},
    {"/missing", 404, 9},
    {"/redirect", 302, 100, "Location: /generate_204\r\n"},
    {"/redirect-loop", 302, 0, "Location: /redirect-loop\r\n"},
    {"/silent", 200, 0, "", Delivery::kSilent},
};

std::string Url(const std::string& path) { return "http://www.gstatic.com" + path; }

// The servers of one test, and a home and temporary directory of its own.
class HttpCheckTest : public ::testing::Test {
 protected:
  HttpCheckTest() : home_("HOME", dir_.path().c_str()), tmpdir_("TMPDIR", dir_.path().c_str()) {}

  toolkit::TempDir dir_;
  ScopedEnv home_;
  ScopedEnv tmpdir_;
  HttpServer http_{kRoutes};
  SocksServer proxy_{http_.port()};
};

TEST(HttpCheckLoadTest, LibcurlLoadedOnFirstUseOnly) {
  EXPECT_FALSE(kLibcurlMappedAtStart) << "the test binary links libcurl";
  HttpServer http({{"/generate_204", 204}});
  SocksServer proxy(http.port());
  Result<Response> response = Get(Url("/generate_204"), proxy.port());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_TRUE(LibcurlMapped());
}

TEST_F(HttpCheckTest, Responses) {
  struct Case {
    const char* path;
    long status;
    std::vector<std::string> served;  // the paths the HTTP server was asked for
  } cases[] = {
      {"/generate_204", 204, {"/generate_204"}},
      {"/body", 200, {"/body"}},
      // Neither waits for the body: a client reading /stall would run into its time limit.
      {"/large", 200, {"/large"}},
      {"/stall", 200, {"/stall"}},
      {"/missing", 404, {"/missing"}},
      {"/redirect", 204, {"/redirect", "/generate_204"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t seen_before = http_.Requests().size();
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Get(Url(c.path), proxy_.port());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_GE(response->latency_ms, 0);
    EXPECT_LE(response->latency_ms, std::chrono::duration_cast<milliseconds>(took).count());

    std::vector<std::string> requests = http_.Requests();
    ASSERT_EQ(requests.size(), seen_before + c.served.size());
    for (size_t i = 0; i < c.served.size(); ++i) {
      EXPECT_EQ(requests[seen_before + i].rfind("GET " + c.served[i] + " HTTP/1.1\r\n", 0), 0u)
          << requests[seen_before + i];
      EXPECT_NE(requests[seen_before + i].find("\r\nHost: www.gstatic.com\r\n"), std::string::npos);
    }
  }
}

// The check ends at the final response's head and times to it: a body that is late, cut short or
// malformed changes nothing. Bodies and heads come from a scripted server.
TEST(HttpCheckHeadTest, EndsAtTheFinalResponsesHead) {
  using std::chrono::seconds;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  ScriptedHttpServer site({
      {"/late", {ok_head, seconds(3), "hello"}},
      {"/later", {ok_head, seconds(7), "hello"}},
      {"/cut", {ok_head, {}, "", true}},
      {"/bad-chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {}, "zz\r\nhello\r\n0\r\n\r\n"}},
      {"/moved", {"HTTP/1.1 302 Found\r\nLocation: /204\r\nContent-Length: 0\r\n\r\n"}},
      {"/204", {no_content}},
      {"/hints", {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + no_content}},
      {"/nowhere", {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", seconds(3), "hello"}},
      {"/missing", {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", seconds(3), "hello"}},
      {"/head-stalls", {"HTTP/1.1 200 OK\r\nContent-Le", seconds(30), "ngth: 0\r\n\r\n"}},
  });
  SocksServer proxy(site.port());
  // Well under every delay of a body: the figure and the wait must not include one.
  constexpr milliseconds kWellUnder(2500);
  struct Case {
    const char* name;
    const char* path;
    long status;        // 0: no response
    std::string cause;  // for no response: a regular expression
    std::vector<std::string> served;
    milliseconds limit = kDefaultLimit;
  } cases[] = {
      {"body after 3 s", "/late", 200, "", {"/late"}},
      {"body after 7 s, past the limit", "/later", 200, "", {"/later"}},
      {"closed after the head, body promised", "/cut", 200, "", {"/cut"}},
      {"malformed chunks", "/bad-chunks", 200, "", {"/bad-chunks"}},
      {"204", "/204", 204, "", {"/204"}},
      {"redirect, then 204", "/moved", 204, "", {"/moved", "/204"}},
      {"interim 103, then 204", "/hints", 204, "", {"/hints"}},
      {"302 without a location is final", "/nowhere", 302, "", {"/nowhere"}},
      {"404, body after 3 s", "/missing", 404, "", {"/missing"}},
      {"head never ends",
       "/head-stalls",
       0,
       "Operation timed out after [0-9]+ milliseconds with [0-9]+ bytes received",
       {"/head-stalls"},
       milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen_before = site.Paths().size();
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Get(Url(c.path), proxy.port(), c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.status == 0) {
      EXPECT_FALSE(response) << response->status;
      if (response) continue;
      std::string prefix = "Get \"" + Url(c.path) + "\": ";
      const std::string& text = response.error().text;
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(c.cause))) << text;
    } else if (!response) {
      ADD_FAILURE() << response.error().text;
    } else {
      EXPECT_EQ(response->status, c.status);
      EXPECT_GE(response->latency_ms, 0);
      EXPECT_LT(response->latency_ms, kWellUnder.count());
      EXPECT_LT(took, kWellUnder);
    }
    std::vector<std::string> paths = site.Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen_before), paths.end()),
              c.served);
  }
}

TEST_F(HttpCheckTest, ProxyResolvesTheName) {
  ASSERT_TRUE(Get(kCheckUrl, proxy_.port()));
  std::vector<ProxyRequest> requests = proxy_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].methods, std::vector<uint8_t>{0});  // no authentication, nothing else
  EXPECT_EQ(requests[0].address_type, 3);                   // a domain name, not an address
  EXPECT_EQ(requests[0].host, "www.gstatic.com");
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_EQ(requests[0].client_cloexec, std::optional<bool>(true));
}

TEST_F(HttpCheckTest, IPv4Target) {
  ASSERT_TRUE(Get("http://192.0.2.7:8080/generate_204", proxy_.port()));
  std::vector<ProxyRequest> requests = proxy_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].address_type, 1);
  EXPECT_EQ(requests[0].host, "192.0.2.7");
  EXPECT_EQ(requests[0].port, 8080);
}

TEST_F(HttpCheckTest, Errors) {
  RefusingPort refusing;
  SocksServer dropping(http_.port(), ProxyMode::kDrop);
  SocksServer silent(http_.port(), ProxyMode::kSilent);
  struct Case {
    const char* name;
    const char* path;
    int64_t proxy_port;
    milliseconds limit;
    std::string cause;  // a regular expression
  } cases[] = {
      {"server never answers", "/silent", proxy_.port(), milliseconds(300),
       "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"proxy never answers", "/generate_204", silent.port(), milliseconds(300),
       "Connection timed out after [0-9]+ milliseconds"},
      {"proxy refuses", "/generate_204", refusing.port(), kDefaultLimit,
       "Failed to connect to 127.0.0.1 port " + std::to_string(refusing.port()) + ".*"},
      // Reset or closed, depending on whether the greeting arrived before the close.
      {"proxy drops the connection", "/generate_204", dropping.port(), kDefaultLimit,
       "Recv failure: Connection reset by peer|connection to proxy closed|.*SOCKS5.*"},
      {"endless redirects", "/redirect-loop", proxy_.port(), kDefaultLimit,
       "Maximum \\(10\\) redirects followed"},
      {"port 0", "/generate_204", 0, kDefaultLimit, "invalid proxy port 0"},
      {"port 65536", "/generate_204", 65536, kDefaultLimit, "invalid proxy port 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Get(Url(c.path), c.proxy_port, c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response) << response->status;
    std::string prefix = "Get \"" + Url(c.path) + "\": ";
    const std::string& text = response.error().text;
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(c.cause))) << text;
    if (c.limit < kDefaultLimit) {  // a time-out; libcurl's timer may fire a little early
      EXPECT_GE(took, c.limit - milliseconds(20));
      EXPECT_LT(took, c.limit + std::chrono::seconds(2));
    } else {
      EXPECT_LT(took, c.limit);
    }
  }
}

TEST_F(HttpCheckTest, EnvironmentProxiesIgnored) {
  RefusingPort refusing;
  std::string bogus = "socks5://127.0.0.1:" + std::to_string(refusing.port());
  ScopedEnv env[] = {
      {"http_proxy", bogus.c_str()},
      {"HTTP_PROXY", bogus.c_str()},
      {"https_proxy", bogus.c_str()},
      {"ALL_PROXY", bogus.c_str()},
      {"all_proxy", bogus.c_str()},
      {"no_proxy", "*"},
      {"NO_PROXY", "*"},
  };
  Result<Response> response = Get(kCheckUrl, proxy_.port());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(proxy_.Requests().size(), 1u);
}

TEST_F(HttpCheckTest, LibcurlUnavailable) {
  struct Case {
    const char* library;
    const char* detail;  // part of the loader's text
  } cases[] = {
      {"libwexo-missing.so.4", "libwexo-missing.so.4"},
      {OtherLibrary(), "curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not kept: tried again
      Result<Response> response =
          GetWithLibrary(c.library, kCheckUrl, proxy_.port(), kDefaultLimit);
      ASSERT_FALSE(response);
      std::string prefix = "Get \"" + std::string(kCheckUrl) + "\": HTTP client unavailable: ";
      EXPECT_EQ(response.error().text.rfind(prefix, 0), 0u) << response.error().text;
      EXPECT_NE(response.error().text.find(c.detail), std::string::npos) << response.error().text;
    }
  }
  Result<Response> response = Get(kCheckUrl, proxy_.port());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(proxy_.Requests().size(), 1u);
}

// Every descriptor of the process in use until destroyed: the soft limit lowered (so that filling
// it is quick) and the rest taken by copies of /dev/null.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 128);
    setrlimit(RLIMIT_NOFILE, &lowered);
    int fd = platform::OpenCloexec("/dev/null", O_RDONLY);
    while (fd >= 0) {
      fds_.push_back(fd);
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (int fd : fds_) platform::Close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// One check, its outcome also written to standard error: the parent shows that when the
// scenario fails.
Result<Response> GetAndShow(int proxy_port) {
  Result<Response> response = Get(kCheckUrl, proxy_port);
  std::string outcome =
      response ? "status " + std::to_string(response->status) : response.error().text;
  std::fprintf(stderr, "%s\n", outcome.c_str());
  return response;
}

// A check while the process has no descriptor left, and one after: the first names the cause,
// the second works.
void ShortageScenario(bool loaded_before, const std::string& cause) {
  HttpServer http({{"/generate_204", 204}});
  SocksServer proxy(http.port());
  if (loaded_before) {
    // Loaded by a check that is refused at once. A check through the proxy would leave its
    // server threads closing their ends of it, and a descriptor freed that way while they are
    // used up lets the next check connect to a proxy that can no longer accept it.
    RefusingPort refusing;
    ASSERT_FALSE(GetAndShow(refusing.port()));
  }
  std::optional<Result<Response>> short_of_descriptors;
  {
    DescriptorsUsedUp used_up;
    short_of_descriptors = GetAndShow(proxy.port());
  }
  // Checked with descriptors free again: the sanitizers need some for their own checks.
  ASSERT_FALSE(*short_of_descriptors);
  std::string prefix = "Get \"" + std::string(kCheckUrl) + "\": ";
  const std::string& text = short_of_descriptors->error().text;
  EXPECT_EQ(text.rfind(prefix, 0), 0u);
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(cause)));

  Result<Response> response = GetAndShow(proxy.port());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
}

TEST(HttpCheckShortageTest, DescriptorShortage) {
  struct Case {
    const char* name;
    bool loaded_before;  // libcurl loaded by an earlier check
    std::string cause;   // a regular expression
  } cases[] = {
      {"while libcurl loads", false, "HTTP client unavailable: .*Too many open files"},
      {"while connecting to the proxy", true, "socket: Too many open files"},
  };
  // Each case in a new process of this binary, where libcurl is not loaded yet and descriptors
  // can run out without harm to this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ShortageScenario(c.loaded_before, c.cause);
          std::fflush(stdout);
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(HttpCheckTest, ConcurrentChecks) {
  constexpr int kThreads = 20;
  std::vector<std::optional<Result<Response>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = Get(kCheckUrl, proxy_.port()); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(*results[i]) << results[i]->error().text;
    EXPECT_EQ((*results[i])->status, 204);
  }
  EXPECT_EQ(proxy_.Requests().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace check
