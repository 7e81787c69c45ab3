#include "internal/check/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace check {
namespace {

// What a URL came to: its normalised text, or the error (then `text` is empty).
std::string Outcome(const Result<HttpUrl>& url) {
  return url ? url->Text() : "error: " + url.error().text;
}

constexpr const char* kMalformed = "error: URL using bad/illegal format or missing URL";

TEST(HttpUrlTest, Parse) {
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"http://www.gstatic.com/generate_204", "http://www.gstatic.com/generate_204"},
      {"HTTP://Www.Gstatic.Com", "http://Www.Gstatic.Com/"},
      {"http://h:80/p", "http://h/p"},
      {"http://h:/p", "http://h/p"},
      {"http://h:8080?q", "http://h:8080/?q"},
      {"http://h/a/./b/../c#fragment", "http://h/a/c"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a b?c d", "http://h/a%20b?c%20d"},
      {"http://h/\xc3\xa9", "http://h/%C3%A9"},
      {"http://[::1]:81/", "http://[::1]:81/"},
      {"https://h/", "error: Protocol \"https\" not supported"},
      {"mailto:someone@example.com", "error: Protocol \"mailto\" not supported"},
      {"www.gstatic.com/generate_204", kMalformed},
      {"http:/h/", kMalformed},
      {"http://", kMalformed},
      {"http://:80/", kMalformed},
      {"http://user:secret@h/", kMalformed},
      {"http://h:0/", kMalformed},
      {"http://h:65536/", kMalformed},
      {"http://h:8o/", kMalformed},
      {"http://[::1/", kMalformed},
      {"http://[]/", kMalformed},
      {"http://h/\x01", kMalformed},
      {"http://h h/", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Outcome(ParseHttpUrl(c.url)), c.want);
  }
}

TEST(HttpUrlTest, HostPortAndTarget) {
  Result<HttpUrl> url = ParseHttpUrl("http://[2001:db8::7]:8080/a?b#c");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->host, "2001:db8::7");
  EXPECT_TRUE(url->ipv6);
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->target, "/a?b");
  EXPECT_EQ(url->Authority(), "[2001:db8::7]:8080");
}

TEST(HttpUrlTest, ResolveLocation) {
  Result<HttpUrl> base = ParseHttpUrl("http://www.gstatic.com:81/a/b?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    std::string want;
  } cases[] = {
      {"/x", "http://www.gstatic.com:81/x"},
      {"x", "http://www.gstatic.com:81/a/x"},
      {"../x", "http://www.gstatic.com:81/x"},
      {"../../../x", "http://www.gstatic.com:81/x"},
      {"./x/.", "http://www.gstatic.com:81/a/x/"},
      {"?y", "http://www.gstatic.com:81/a/b?y"},
      {"#f", "http://www.gstatic.com:81/a/b?q"},
      {"//other/p", "http://other/p"},
      {"http://Other.Example:8080", "http://Other.Example:8080/"},
      {"HTTP://h/p#f", "http://h/p"},
      {"x y", "http://www.gstatic.com:81/a/x%20y"},
      {"https://www.gstatic.com/", "error: Protocol \"https\" not supported"},
      {"//other:99999/", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(Outcome(ResolveLocation(*base, c.location)), c.want);
  }
}

TEST(HttpUrlTest, ParseIpv4) {
  struct Case {
    const char* host;
    bool address;
  } cases[] = {
      {"192.0.2.7", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
      {"1.2.3", false},    {"1.2.3.256", false},  {"1.2.3.4.5", false},
      {"1..2.3", false},   {"1.2.3.0004", false}, {"www.gstatic.com", false},
      {"", false},         {"1.2.3.4.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint8_t address[4] = {};
    EXPECT_EQ(ParseIpv4(c.host, address), c.address);
  }
  uint8_t address[4] = {};
  ASSERT_TRUE(ParseIpv4("192.0.2.7", address));
  EXPECT_EQ(address[0], 192);
  EXPECT_EQ(address[3], 7);
}

}  // namespace
}  // namespace check
