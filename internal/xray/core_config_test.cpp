#include "internal/xray/core_config.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/json/reader.h"

namespace xray {
namespace {

constexpr std::string_view kWorkedExample = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 1080,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "udp": true
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls"
        ],
        "enabled": true
      }
    }
  ],
  "log": {
    "access": "none",
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "socks",
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "UseIPv4"
      },
      "tag": "direct"
    }
  ]
})";

constexpr std::string_view kWorkedOutbound =
    "{\n      \"protocol\": \"socks\",\n      \"tag\": \"proxy\"\n    }";

// The worked example's document with another port and another first outbound, as written.
std::string Expected(std::string_view port, std::string_view outbound) {
  std::string doc(kWorkedExample);
  doc.replace(doc.find(kWorkedOutbound), kWorkedOutbound.size(), outbound);
  doc.replace(doc.find("1080"), 4, port);
  return doc;
}

// `levels` arrays nested in each other, the innermost one `innermost` ("[]" or "{}"), as JSON.
std::string Nested(size_t levels, std::string_view innermost = "[]") {
  return std::string(levels - 1, '[') + std::string(innermost) + std::string(levels - 1, ']');
}

TEST(GenerateConfigTest, WorkedExample) {
  Result<std::string> cfg = generateConfig(1080, R"({"protocol":"socks","tag":"proxy"})");
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(*cfg, kWorkedExample);
}

TEST(GenerateConfigTest, OutboundWrittenFromItsParsedForm) {
  struct Case {
    const char* name;
    std::string outbound;
    std::string want;  // element 1 of "outbounds"
  } cases[] = {
      {"keys sorted", R"({"tag":"proxy","protocol":"socks"})", std::string(kWorkedOutbound)},
      {"null", "null", "null"},
      {"array", "[1,2]", "[\n      1,\n      2\n    ]"},
      {"string", R"("abc")", R"("abc")"},
      {"number", "5", "5"},
      {"true", "true", "true"},
      {"empty object", "{}", "{}"},
      {"empty array member", R"({"a":[]})", "{\n      \"a\": []\n    }"},
      {"whitespace around", " \t\r\n{\"a\" : 1}\n\t ", "{\n      \"a\": 1\n    }"},
      {"duplicate keys", R"({"a":1,"a":2})", "{\n      \"a\": 2\n    }"},
      {"nested keys sorted", R"({"s":{"z":1,"y":[{"b":1,"a":2}]},"p":"x"})",
       "{\n      \"p\": \"x\",\n      \"s\": {\n        \"y\": [\n          {\n"
       "            \"a\": 2,\n            \"b\": 1\n          }\n        ],\n"
       "        \"z\": 1\n      }\n    }"},
      {"escapes re-made", R"(["\/", "\u00e9", "<>&", "\u2028"])",
       "[\n      \"/\",\n      \"\xc3\xa9\",\n      \"\\u003c\\u003e\\u0026\",\n      "
       "\"\\u2028\"\n    ]"},
      {"2^53 + 1", "9007199254740993", "9007199254740992"},
      {"20-digit integer", "12345678901234567891", "12345678901234567000"},
      {"1.0", "1.0", "1"},
      {"1E2", "1E2", "100"},
      {"0.0000001", "0.0000001", "1e-7"},
      {"0.000001", "0.000001", "0.000001"},
      {"1e21", "1e21", "1e+21"},
      {"1e20", "1e20", "100000000000000000000"},
      {"-0", "-0", "-0"},
      {"1e-400", "1e-400", "0"},
      {"-1e-400", "-1e-400", "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> cfg = generateConfig(1080, c.outbound);
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(*cfg, Expected("1080", c.want));
  }
}

TEST(GenerateConfigTest, PortWrittenUnchanged) {
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{70000}, int64_t{9223372036854775807}}) {
    SCOPED_TRACE(port);
    Result<std::string> cfg = generateConfig(port, R"({"protocol":"socks","tag":"proxy"})");
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(*cfg, Expected(std::to_string(port), kWorkedOutbound));
  }
}

TEST(GenerateConfigTest, Errors) {
  struct Case {
    const char* name;
    std::string outbound;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid outbound json: unexpected end of JSON input"},
      {"only whitespace", " \n", "invalid outbound json: unexpected end of JSON input"},
      {"cut short", R"({"a":)", "invalid outbound json: unexpected end of JSON input"},
      {"stray character", "x",
       "invalid outbound json: invalid character 'x' looking for beginning of value"},
      {"trailing garbage", "{} x",
       "invalid outbound json: invalid character 'x' after top-level value"},
      {"too large a number", "1e400",
       "invalid outbound json: " + json::Parse("1e400").error().text},
      {"10,001 levels", Nested(10001),
       "invalid outbound json: invalid character '[' exceeded max depth"},
      {"11,000 levels", Nested(11000),
       "invalid outbound json: invalid character '[' exceeded max depth"},
      // The reader takes these; two levels more in the configuration are too many for the writer.
      {"10,000 levels", Nested(10000), "invalid character '[' exceeded max depth"},
      {"9,999 levels", Nested(9999), "invalid character '[' exceeded max depth"},
      {"9,999 levels, innermost object", Nested(9999, "{}"),
       "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> cfg = generateConfig(1080, c.outbound);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text, c.want);
  }
  // The reader does say something about the number; the prefix alone would hide it.
  EXPECT_FALSE(json::Parse("1e400").error().text.empty());
}

TEST(GenerateConfigTest, DeepestOutboundWritten) {
  Result<std::string> cfg = generateConfig(1080, Nested(9998));
  ASSERT_TRUE(cfg) << cfg.error().text;
  // The innermost array sits at level 10,000 of the document.
  std::string innermost(1, '\n');
  innermost.append(2 * 9999, ' ').append("[]\n");
  EXPECT_NE(cfg->find(innermost), std::string::npos);
  EXPECT_EQ(cfg->substr(cfg->size() - 27), "\"tag\": \"direct\"\n    }\n  ]\n}");
}

TEST(GenerateConfigTest, ConcurrentCallsShareNothing) {
  // Test workers build configurations at the same time as the message loop.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 50; ++i) {
        const int64_t port = 20000 + t * 100 + i;
        Result<std::string> cfg = generateConfig(port, R"({"tag":"proxy","protocol":"socks"})");
        if (!cfg || *cfg != Expected(std::to_string(port), kWorkedOutbound)) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(GenerateConfigTest, DeepestOutboundOnSmallStack) {
  // Neither reader nor writer may recurse per level: 9,998 levels on a 512 KiB thread stack.
  struct Job {
    std::string outbound = Nested(9998);
    bool ok = false;
    size_t size = 0;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Result<std::string> cfg = generateConfig(1080, j->outbound);
    j->ok = cfg.has_value();
    j->size = cfg ? cfg->size() : 0;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
  EXPECT_GT(job.size, 100'000'000u);  // the indent alone: two spaces per level on 20,000 lines
}

constexpr std::string_view kSharedExample = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 1080,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "udp": true
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls"
        ],
        "enabled": true
      },
      "tag": "in-0"
    },
    {
      "listen": "127.0.0.1",
      "port": 1081,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "udp": true
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls"
        ],
        "enabled": true
      },
      "tag": "in-1"
    }
  ],
  "log": {
    "access": "none",
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "socks",
      "tag": "test-0"
    },
    {
      "Tag": "upper",
      "protocol": "freedom",
      "tag": "test-1"
    },
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "UseIPv4"
      },
      "tag": "direct"
    }
  ],
  "routing": {
    "rules": [
      {
        "inboundTag": [
          "in-0"
        ],
        "outboundTag": "test-0",
        "type": "field"
      },
      {
        "inboundTag": [
          "in-1"
        ],
        "outboundTag": "test-1",
        "type": "field"
      }
    ]
  }
})";

// Each outbound's own tag gives way to the test's: the core takes the last of the keys that it
// reads as "tag", in letters of any case, and the writer sorts the added one after the others.
TEST(GenerateSharedConfigTest, WorkedExample) {
  const std::vector<std::string_view> outbounds = {R"({"protocol":"socks","tag":"proxy"})",
                                                   R"({"protocol":"freedom","Tag":"upper"})"};
  Result<std::string> cfg = generateSharedConfig({1080, 1081}, outbounds);
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(*cfg, kSharedExample);
  // In parts, one outbound's at a time; the first failure to take a part ends it.
  std::vector<std::string> parts;
  Result<void> made = generateSharedConfig({1080, 1081}, outbounds, [&](std::string_view part) {
    parts.emplace_back(part);
    if (parts.size() == 2) return Result<void>(Error{"write: disk full"});
    return Result<void>();
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "write: disk full");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0] + parts[1], kSharedExample.substr(0, parts[0].size() + parts[1].size()));
  EXPECT_NE(parts[1].find("\"freedom\""), std::string::npos);
}

TEST(GenerateSharedConfigTest, OnlyOutboundsThatStandAloneShare) {
  struct Case {
    const char* outbound;
    bool shareable;
  } cases[] = {
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":443}]},"tag":"proxy"})",
       true},
      {R"({"protocol":"freedom","tag":"proxySettings"})", false},  // erring on the safe side
      {R"({"protocol":"vmess","proxySettings":{"tag":"direct"}})", false},
      {R"({"protocol":"vmess","PROXYSETTINGS":{"tag":"direct"}})", false},
      {R"({"protocol":"vmess","proxy\u0053ettings":{"tag":"direct"}})", false},
      {R"({"streamSettings":{"sockopt":{"dialerProxy":"direct"}}})", false},
      // The core's own look-ups leave through the first outbound: a lone core's is the test's.
      {R"({"protocol":"freedom","settings":{"domainStrategy":"UseIP"}})", false},
      {R"({"protocol":"vless","streamSettings":{"sockopt":{"domainStrategy":"ForceIPv4"}}})",
       false},
      {R"({"protocol":"freedom","settings":{"DomainStrategy":"asis"}})", true},
      {R"({"protocol":"freedom","settings":{"note":"domainStrategy","other":"UseIP"}})", true},
      {R"({"protocol":"DNS"})", false},
      {R"({"protocol":"loopback","settings":{"inboundTag":"x"}})", false},
      {R"({"protocol":"freedom","settings":{"protocol":"dns"}})", false},
      {R"([{"protocol":"freedom"}])", false},
      {R"("freedom")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbound);
    Result<json::Document> doc = json::Parse(c.outbound);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Shareable(*doc), c.shareable);
  }
}

}  // namespace
}  // namespace xray
