#include "bench/outbound_gen.h"

#include <cstdint>
#include <cstdio>

namespace bench {
namespace {

// A small linear congruential generator: the same sequence on every platform.
class Rng {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_ = 0x5eed;
};

void AppendUuid(std::string& out, Rng& rng) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 36; ++i) {
    out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kHex[rng.Below(16)];
  }
}

void AppendUser(std::string& out, Rng& rng, int server, int user) {
  static const char* kFlows[] = {"xtls-rprx-vision", "", "xtls-rprx-direct"};
  char buf[160];
  out += R"({"id":")";
  AppendUuid(out, rng);
  // One draw per statement: the order in which arguments are evaluated differs between compilers.
  const char* flow = kFlows[rng.Below(3)];
  const uint32_t level = rng.Below(3);
  std::snprintf(buf, sizeof buf,
                R"(","encryption":"none","flow":"%s","level":%u,"email":"user%d.%d@example.net",)"
                R"("alterId":0,"security":"auto"})",
                flow, level, server, user);
  out += buf;
}

void AppendServer(std::string& out, Rng& rng, int server) {
  char buf[256];
  const uint32_t port = 443 + rng.Below(2) * 8000;
  const uint32_t weight_units = rng.Below(10);
  const uint32_t weight_hundredths = rng.Below(100);
  std::snprintf(buf, sizeof buf,
                R"({"address":"node-%04d.%s.example.net","port":%u,"weight":%u.%02u,)"
                R"("remark":"%s %04d","users":[)",
                server, (server % 3 == 0) ? "eu-west" : "ap-east", port, weight_units,
                weight_hundredths,
                (server % 2 == 0) ? "\xe6\x9d\xb1\xe4\xba\xac node" : "Frankfurt node", server);
  out += buf;
  const int users = 1 + static_cast<int>(rng.Below(4));
  for (int u = 0; u < users; ++u) {
    if (u > 0) out += ',';
    AppendUser(out, rng, server, u);
  }
  out += "]}";
}

}  // namespace

std::string MakeOutbound(size_t min_bytes) {
  Rng rng;
  std::string out;
  out.reserve(min_bytes + 4096);
  out += R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[)";
  const std::string tail =
      R"(]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{)"
      R"("serverName":"cdn.example.net","allowInsecure":false,"alpn":["h2","http/1.1"],)"
      R"("fingerprint":"chrome"},"wsSettings":{"path":"/ray?ed=2048","headers":)"
      R"({"Host":"cdn.example.net"}},"sockopt":{"tcpFastOpen":true,"mark":255}},)"
      R"("mux":{"enabled":true,"concurrency":8,"xudpConcurrency":16}})";
  for (int server = 0; server == 0 || out.size() + tail.size() < min_bytes; ++server) {
    if (server > 0) out += ',';
    AppendServer(out, rng, server);
  }
  out += tail;
  return out;
}

}  // namespace bench
