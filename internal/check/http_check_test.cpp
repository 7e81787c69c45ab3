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

#include "internal/platform/sys.h"
#include "tests/libcurl/libcurl_get.h"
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
using toolkit::Script;
using toolkit::ScriptedHttpServer;
using toolkit::ScriptedSocksServer;
using toolkit::SocksServer;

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

// A client that keeps check::Get's contract: ours, and libcurl (as the host used it before it had
// a client of its own), which the same tables run through so that both give the same statuses and
// texts, or differ only where a case says so.
struct Client {
  const char* name;
  Result<Response> (*get)(std::string_view url, int64_t proxy_port, milliseconds limit);
  bool libcurl;
};

// What one check is to come to: a response with `status`, or (`status` 0) an error whose cause,
// after the `Get "<url>": ` prefix, matches the regular expression `cause`.
struct Outcome {
  Outcome(long status_, std::string cause_ = "") : status(status_), cause(std::move(cause_)) {}

  long status;
  std::string cause;
};

// Expects `response`, the check of `url`, to be `want`.
void ExpectOutcome(const Result<Response>& response, const std::string& url, const Outcome& want) {
  if (want.status != 0) {
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, want.status);
    return;
  }
  ASSERT_FALSE(response) << response->status;
  const std::string prefix = "Get \"" + url + "\": ";
  const std::string& text = response.error().text;
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(want.cause))) << text;
}

// The servers of one test, and a home and temporary directory of its own; run for each client.
class HttpCheckTest : public ::testing::TestWithParam<Client> {
 protected:
  HttpCheckTest() : home_("HOME", dir_.path().c_str()), tmpdir_("TMPDIR", dir_.path().c_str()) {}

  void SetUp() override {
    if (GetParam().libcurl) {
      if (Result<void> loaded = libcurl::Load(); !loaded) GTEST_SKIP() << loaded.error().text;
    }
  }

  Result<Response> Check(std::string_view url, int64_t proxy_port,
                         milliseconds limit = kDefaultLimit) const {
    return GetParam().get(url, proxy_port, limit);
  }

  // `ours`, or `libcurl` where libcurl's differs and this is libcurl's run.
  const Outcome& Expected(const Outcome& ours, const std::optional<Outcome>& libcurl) const {
    return GetParam().libcurl && libcurl ? *libcurl : ours;
  }

  toolkit::TempDir dir_;
  ScopedEnv home_;
  ScopedEnv tmpdir_;
  HttpServer http_{kRoutes};
  SocksServer proxy_{http_.port()};
};

INSTANTIATE_TEST_SUITE_P(Clients, HttpCheckTest,
                         ::testing::Values(Client{"Ours", &Get, false},
                                           Client{"Libcurl", &libcurl::Get, true}),
                         [](const ::testing::TestParamInfo<Client>& client) {
                           return std::string(client.param.name);
                         });

TEST_P(HttpCheckTest, Responses) {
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
    Result<Response> response = Check(Url(c.path), proxy_.port());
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
TEST_P(HttpCheckTest, EndsAtTheFinalResponsesHead) {
  using std::chrono::seconds;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  // Redirects announce an empty body: libcurl reads a redirect's body before it follows.
  auto moved = [](const std::string& location) {
    return Script("HTTP/1.1 301 Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  };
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
      {"/a/relative", moved("../b/./c/../../204")},
      {"/absolute", moved("http://elsewhere.example:8080/204")},
      {"/first-location",
       {"HTTP/1.1 302 Found\r\nlocation:  /204 \r\nLocation: /missing\r\n"
        "Content-Length: 0\r\n\r\n"}},
      {"/empty-location", {"HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 0\r\n\r\n"}},
      {"/lf-only", {"HTTP/1.0 200 OK\nContent-Length: 0\n\n"}},
  });
  SocksServer proxy(site.port());
  // Well under every delay of a body: the figure and the wait must not include one.
  constexpr milliseconds kWellUnder(2500);
  struct Case {
    const char* name;
    const char* path;
    Outcome want;
    std::vector<std::string> served;
    milliseconds limit = kDefaultLimit;
  } cases[] = {
      {"body after 3 s", "/late", {200}, {"/late"}},
      {"body after 7 s, past the limit", "/later", {200}, {"/later"}},
      {"closed after the head, body promised", "/cut", {200}, {"/cut"}},
      {"malformed chunks", "/bad-chunks", {200}, {"/bad-chunks"}},
      {"204", "/204", {204}, {"/204"}},
      {"redirect, then 204", "/moved", {204}, {"/moved", "/204"}},
      {"interim 103, then 204", "/hints", {204}, {"/hints"}},
      {"302 without a location is final", "/nowhere", {302}, {"/nowhere"}},
      {"404, body after 3 s", "/missing", {404}, {"/missing"}},
      {"relative redirect with dot segments", "/a/relative", {204}, {"/a/relative", "/204"}},
      {"absolute redirect to another host", "/absolute", {204}, {"/absolute", "/204"}},
      {"the first location counts", "/first-location", {204}, {"/first-location", "/204"}},
      {"an empty location is none", "/empty-location", {302}, {"/empty-location"}},
      {"lines ended by LF alone", "/lf-only", {200}, {"/lf-only"}},
      {"head never ends",
       "/head-stalls",
       {0, "Operation timed out after [0-9]+ milliseconds with [0-9]+ bytes received"},
       {"/head-stalls"},
       milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen_before = site.Paths().size();
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Check(Url(c.path), proxy.port(), c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    ExpectOutcome(response, Url(c.path), c.want);
    if (response) {
      EXPECT_GE(response->latency_ms, 0);
      EXPECT_LT(response->latency_ms, kWellUnder.count());
      EXPECT_LT(took, kWellUnder);
    }
    std::vector<std::string> paths = site.Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen_before), paths.end()),
              c.served);
  }
  std::vector<ProxyRequest> requests = proxy.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const ProxyRequest& r) {
    return r.address_type == 3 && r.host == "elsewhere.example" && r.port == 8080;
  })) << "the absolute redirect's host went to the proxy";
}

TEST_P(HttpCheckTest, ProxyResolvesTheName) {
  ASSERT_TRUE(Check(kCheckUrl, proxy_.port()));
  std::vector<ProxyRequest> requests = proxy_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].methods, std::vector<uint8_t>{0});  // no authentication, nothing else
  EXPECT_EQ(requests[0].address_type, 3);                   // a domain name, not an address
  EXPECT_EQ(requests[0].host, "www.gstatic.com");
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_EQ(requests[0].client_cloexec, std::optional<bool>(true));
}

TEST_P(HttpCheckTest, IPv4Target) {
  ASSERT_TRUE(Check("http://192.0.2.7:8080/generate_204", proxy_.port()));
  std::vector<ProxyRequest> requests = proxy_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].address_type, 1);
  EXPECT_EQ(requests[0].host, "192.0.2.7");
  EXPECT_EQ(requests[0].port, 8080);
}

// Expects `took`, the time a check that ended in `want` took, to fit `limit`: a time-out comes at
// the limit (libcurl's timer may fire a little early), anything else before it.
void ExpectWithin(std::chrono::steady_clock::duration took, milliseconds limit,
                  const Outcome& want) {
  if (want.cause.find("timed out") != std::string::npos) {
    EXPECT_GE(took, limit - milliseconds(20));
    EXPECT_LT(took, limit + std::chrono::seconds(2));
  } else {
    EXPECT_LT(took, limit);
  }
}

TEST_P(HttpCheckTest, Errors) {
  RefusingPort refusing;
  SocksServer dropping(http_.port(), ProxyMode::kDrop);
  SocksServer silent(http_.port(), ProxyMode::kSilent);
  const std::string failed_to_connect = "Failed to connect to 127.0.0.1 port " +
                                        std::to_string(refusing.port()) + " after [0-9]+ ms: ";
  struct Case {
    const char* name;
    const char* path;
    int64_t proxy_port;
    milliseconds limit;
    Outcome want;
    std::optional<Outcome> libcurl = std::nullopt;
  } cases[] = {
      {"server never answers",
       "/silent",
       proxy_.port(),
       milliseconds(300),
       {0, "Operation timed out after [0-9]+ milliseconds with 0 bytes received"}},
      {"proxy never answers",
       "/generate_204",
       silent.port(),
       milliseconds(300),
       {0, "Connection timed out after [0-9]+ milliseconds"}},
      // Ours gives the system's reason; libcurl its own words for every failed connect.
      {"proxy refuses",
       "/generate_204",
       refusing.port(),
       kDefaultLimit,
       {0, failed_to_connect + "Connection refused"},
       Outcome{0, failed_to_connect + "Couldn't connect to server"}},
      // Reset or closed, depending on whether the greeting arrived before the close.
      {"proxy drops the connection",
       "/generate_204",
       dropping.port(),
       kDefaultLimit,
       {0, "Recv failure: Connection reset by peer|connection to proxy closed"}},
      {"endless redirects",
       "/redirect-loop",
       proxy_.port(),
       kDefaultLimit,
       {0, "Maximum \\(10\\) redirects followed"}},
      {"port 0", "/generate_204", 0, kDefaultLimit, {0, "invalid proxy port 0"}},
      {"port 65536", "/generate_204", 65536, kDefaultLimit, {0, "invalid proxy port 65536"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome& want = Expected(c.want, c.libcurl);
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Check(Url(c.path), c.proxy_port, c.limit);
    ExpectWithin(std::chrono::steady_clock::now() - start, c.limit, want);
    ExpectOutcome(response, Url(c.path), want);
  }
}

// Proxies and servers that break the protocol, or end it early, or trickle it: each check ends in
// words that say so, within its limit. Where libcurl waits for bytes that never come, or accepts
// what ours does not, it runs into a shorter limit.
TEST_P(HttpCheckTest, BrokenPeers) {
  std::string huge_head = "HTTP/1.1 200 OK\r\n";
  while (huge_head.size() <= 310 * 1024) huge_head += "X-Filler: " + std::string(90, 'a') + "\r\n";
  ScriptedHttpServer site({
      {"/nothing", {"", {}, "", true}},
      {"/cut-head", {"HTTP/1.1 200 OK\r\nContent-Le", {}, "", true}},
      {"/not-http", {"SSH-2.0-OpenSSH_9.2\r\n"}},
      {"/huge-head", {huge_head + "\r\n"}},
      {"/nul", {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27)}},
      {"/status-99", {"HTTP/1.1 099 Odd\r\n\r\n"}},
      {"/http-0.9", {"HTTP/0.9 200 OK\r\n\r\n"}},
      {"/trickle", {"HTTP/1.1 200 OK\r\n", milliseconds(20), std::string(1000, 'x'), false, true}},
      {"/to-https",
       {"HTTP/1.1 301 Moved\r\nLocation: https://www.gstatic.com/\r\nContent-Length: 0\r\n\r\n"}},
  });
  SocksServer proxy(site.port());
  const std::string ok("\x05\x00", 2);
  auto reply = [](uint8_t code, uint8_t address_type) {
    return std::string{
        5, static_cast<char>(code), 0, static_cast<char>(address_type), 0, 0, 0, 0, 0, 0};
  };
  ScriptedSocksServer greeting_version(std::string("\x04\x00", 2), "");
  ScriptedSocksServer no_method(std::string("\x05\xff", 2), "");
  ScriptedSocksServer other_method(std::string("\x05\x02", 2), "");
  ScriptedSocksServer closes(ok, "", true);
  ScriptedSocksServer reply_version(ok, std::string("\x04", 1) + reply(0, 1).substr(1));
  ScriptedSocksServer unknown_type(ok, reply(0, 7));
  ScriptedSocksServer general_failure(ok, reply(1, 1));
  ScriptedSocksServer refused(ok, reply(5, 1));
  ScriptedSocksServer unassigned(ok, reply(9, 1));
  const std::string to_gstatic = "Can't complete SOCKS5 connection to www\\.gstatic\\.com\\. ";
  const milliseconds kShort(300);
  const Outcome kProxyTimedOut{0, "Connection timed out after [0-9]+ milliseconds"};
  const Outcome kTimedOut{0, "Operation timed out after [0-9]+ milliseconds with 0 bytes received"};
  struct Case {
    const char* name;
    int proxy_port;
    const char* path;
    Outcome want;
    std::optional<Outcome> libcurl = std::nullopt;
    milliseconds limit = kDefaultLimit;
  } cases[] = {
      {"proxy speaks SOCKS4",
       greeting_version.port(),
       "/",
       {0, "Received invalid version in initial SOCKS5 response\\."}},
      {"proxy accepts no method offered",
       no_method.port(),
       "/",
       {0, "No authentication method was acceptable\\."}},
      {"proxy picks a method not offered",
       other_method.port(),
       "/",
       {0, "SOCKS5 proxy chose an authentication method that was not offered \\(2\\)"},
       kProxyTimedOut,
       kShort},
      {"proxy closes after the request", closes.port(), "/", {0, "connection to proxy closed"}},
      {"proxy replies in SOCKS4",
       reply_version.port(),
       "/",
       {0, "SOCKS5 reply has wrong version, version should be 5\\."}},
      {"proxy replies with an unknown address type",
       unknown_type.port(),
       "/",
       {0, "SOCKS5 reply has wrong address type\\."}},
      // Ours names what the code means as well.
      {"proxy fails",
       general_failure.port(),
       "/",
       {0, to_gstatic + "\\(1: general SOCKS server failure\\)"},
       Outcome{0, to_gstatic + "\\(1\\)"}},
      {"target refuses the proxy",
       refused.port(),
       "/",
       {0, to_gstatic + "\\(5: connection refused\\)"},
       Outcome{0, to_gstatic + "\\(5\\)"}},
      {"proxy fails with an unassigned code",
       unassigned.port(),
       "/",
       {0, to_gstatic + "\\(9: unassigned\\)"},
       Outcome{0, to_gstatic + "\\(9\\)"}},
      {"server closes at once", proxy.port(), "/nothing", {0, "Empty reply from server"}},
      // libcurl takes a head cut short after its status line for a response.
      {"server closes inside the head",
       proxy.port(),
       "/cut-head",
       {0, "Response headers cut short: the connection closed after 27 bytes of them"},
       Outcome{200}},
      {"server speaks no HTTP",
       proxy.port(),
       "/not-http",
       {0, "Received HTTP/0\\.9 when not allowed"}},
      {"head past 300 KiB",
       proxy.port(),
       "/huge-head",
       {0, "Too large response headers: [0-9]+ > 307200"}},
      {"nul byte in the head", proxy.port(), "/nul", {0, "Nul byte in header"}},
      {"status of two digits",
       proxy.port(),
       "/status-99",
       {0, "Unsupported response code in HTTP response"}},
      {"HTTP/0.9 status line",
       proxy.port(),
       "/http-0.9",
       {0, "Unsupported HTTP version \\(0\\.9\\) in response"}},
      {"head trickles in", proxy.port(), "/trickle", kTimedOut, std::nullopt, kShort},
      // libcurl speaks TLS to the plain HTTP server, which waits for a request.
      {"redirect to https",
       proxy.port(),
       "/to-https",
       {0, "Redirect to \"https://www\\.gstatic\\.com/\": Protocol \"https\" not supported"},
       kProxyTimedOut,
       kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome& want = Expected(c.want, c.libcurl);
    auto start = std::chrono::steady_clock::now();
    Result<Response> response = Check(Url(c.path), c.proxy_port, c.limit);
    ExpectWithin(std::chrono::steady_clock::now() - start, c.limit, want);
    ExpectOutcome(response, Url(c.path), want);
  }
}

TEST_P(HttpCheckTest, EnvironmentProxiesIgnored) {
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
  Result<Response> response = Check(kCheckUrl, proxy_.port());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(proxy_.Requests().size(), 1u);
}

TEST_P(HttpCheckTest, ConcurrentChecks) {
  constexpr int kThreads = 20;
  std::vector<std::optional<Result<Response>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = Check(kCheckUrl, proxy_.port()); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(*results[i]) << results[i]->error().text;
    EXPECT_EQ((*results[i])->status, 204);
  }
  EXPECT_EQ(proxy_.Requests().size(), static_cast<size_t>(kThreads));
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

// A check while the process has no descriptor left names the cause; the next one, with
// descriptors free again, works.
void ShortageScenario() {
  HttpServer http({{"/generate_204", 204}});
  SocksServer proxy(http.port());
  std::optional<Result<Response>> short_of_descriptors;
  {
    DescriptorsUsedUp used_up;
    short_of_descriptors = GetAndShow(proxy.port());
  }
  // Checked with descriptors free again: the sanitizers need some for their own checks.
  ExpectOutcome(*short_of_descriptors, std::string(kCheckUrl), {0, "socket: Too many open files"});
  Result<Response> response = GetAndShow(proxy.port());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
}

// In a new process of this binary, where descriptors can run out without harm to this one.
TEST(HttpCheckShortageTest, DescriptorShortage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShortageScenario();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace check
