#include <charconv>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/xray/manager.h"

namespace xray {
namespace {

// The fixed parts of the configuration, already in the writer's layout with sorted keys. The port
// goes between the first two, the caller's outbound between the last two, as element 1 of
// "outbounds", two levels down. "access": "none" turns off the core's access log, a line with
// the destination of every proxied connection: the user's browsing history, kept on disk.
constexpr std::string_view kBeforePort = R"({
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
      "port": )";

constexpr std::string_view kBeforeOutbound = R"(,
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
    )";

constexpr std::string_view kAfterOutbound = R"(,
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "UseIPv4"
      },
      "tag": "direct"
    }
  ]
})";

constexpr int kOutboundDepth = 2;

}  // namespace

Result<std::string> generateConfig(int64_t port, std::string_view outbound) {
  json::Result<json::Document> doc = json::Parse(outbound);
  if (!doc) return Error{"invalid outbound json: " + doc.error().text};

  std::string out;
  out.reserve(kBeforePort.size() + 20 + kBeforeOutbound.size() + kAfterOutbound.size());
  out.append(kBeforePort);
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  out.append(kBeforeOutbound);
  if (json::Result<void> written = json::AppendIndented(out, *doc, kOutboundDepth); !written) {
    return Error{written.error().text};
  }
  out.append(kAfterOutbound);
  return out;
}

}  // namespace xray
