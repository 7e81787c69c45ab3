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

// A configuration for several tests, each on an inbound of its own that is routed to its own
// outbound: the same parts around inbounds tagged "in-<k>", outbounds tagged "test-<k>" and one
// routing rule per pair.
constexpr std::string_view kSharedHead = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ]
  },
  "inbounds": [)";

constexpr std::string_view kSharedInboundBeforePort = R"(
    {
      "listen": "127.0.0.1",
      "port": )";

constexpr std::string_view kSharedInboundBeforeTag = R"(,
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
      "tag": "in-)";

constexpr std::string_view kSharedBeforeOutbounds = R"(
  ],
  "log": {
    "access": "none",
    "loglevel": "warning"
  },
  "outbounds": [)";

constexpr std::string_view kSharedBeforeRules = R"(
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "UseIPv4"
      },
      "tag": "direct"
    }
  ],
  "routing": {
    "rules": [)";

constexpr std::string_view kSharedRuleBeforeInbound = R"(
      {
        "inboundTag": [
          "in-)";

constexpr std::string_view kSharedRuleBeforeOutbound = R"("
        ],
        "outboundTag": "test-)";

constexpr std::string_view kSharedRuleEnd = R"(",
        "type": "field"
      })";

constexpr std::string_view kSharedTail = R"(
    ]
  }
})";

void AppendInt(std::string& out, int64_t n) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Sets the root object's "tag" member to `tag`: a member added last, which the writer keeps over
// an earlier one of the same key. Sorted by key bytes, any other spelling of "tag" in letters of
// either case sorts before it, and the core takes the last of those.
void SetTag(json::Document& doc, std::string_view tag) {
  json::Node key;
  key.type = json::Type::kString;
  key.pos = doc.strings.size();
  key.len = 3;
  doc.strings.append("tag");
  json::Node value;
  value.type = json::Type::kString;
  value.pos = doc.strings.size();
  value.len = static_cast<uint32_t>(tag.size());
  doc.strings.append(tag);
  doc.nodes.push_back(key);
  doc.nodes.push_back(value);
  doc.nodes[0].len += 1;
  doc.nodes[0].pos = doc.nodes.size();
}

}  // namespace

bool Shareable(const json::Document& outbound) {
  if (outbound.nodes.empty() || outbound.nodes[0].type != json::Type::kObject) return false;
  for (const json::Node& n : outbound.nodes) {
    if (n.type != json::Type::kString) continue;
    const std::string_view s = outbound.Str(n);
    if (EqualsFolded(s, "proxySettings") || EqualsFolded(s, "dialerProxy")) return false;
  }
  return true;
}

Result<std::string> generateSharedConfig(const std::vector<int64_t>& ports,
                                         std::vector<json::Document> outbounds) {
  std::string out(kSharedHead);
  for (size_t k = 0; k < ports.size(); ++k) {
    if (k > 0) out += ',';
    out.append(kSharedInboundBeforePort);
    AppendInt(out, ports[k]);
    out.append(kSharedInboundBeforeTag);
    AppendInt(out, static_cast<int64_t>(k));
    out.append("\"\n    }");
  }
  out.append(kSharedBeforeOutbounds);
  for (size_t k = 0; k < outbounds.size(); ++k) {
    SetTag(outbounds[k], "test-" + std::to_string(k));
    out.append("\n    ");
    if (json::Result<void> written = json::AppendIndented(out, outbounds[k], kOutboundDepth);
        !written) {
      return Error{written.error().text};
    }
    out += ',';
  }
  out.append(kSharedBeforeRules);
  for (size_t k = 0; k < ports.size(); ++k) {
    if (k > 0) out += ',';
    out.append(kSharedRuleBeforeInbound);
    AppendInt(out, static_cast<int64_t>(k));
    out.append(kSharedRuleBeforeOutbound);
    AppendInt(out, static_cast<int64_t>(k));
    out.append(kSharedRuleEnd);
  }
  out.append(kSharedTail);
  return out;
}

Result<std::string> generateConfig(int64_t port, std::string_view outbound) {
  json::Result<json::Document> doc = json::Parse(outbound);
  if (!doc) return Error{"invalid outbound json: " + doc.error().text};

  std::string out;
  out.reserve(kBeforePort.size() + 20 + kBeforeOutbound.size() + kAfterOutbound.size());
  out.append(kBeforePort);
  AppendInt(out, port);
  out.append(kBeforeOutbound);
  if (json::Result<void> written = json::AppendIndented(out, *doc, kOutboundDepth); !written) {
    return Error{written.error().text};
  }
  out.append(kAfterOutbound);
  return out;
}

}  // namespace xray
