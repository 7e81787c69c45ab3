#include "internal/xray/core_config.h"

#include <charconv>
#include <functional>
#include <string>

#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace xray {
namespace {

// The fixed parts of the configurations, already in the writer's layout with sorted keys. A
// configuration is kHead, one inbound (kInboundBeforePort, its port, kInboundAfterPort, kEnd)
// per test, kBeforeOutbounds, one outbound per test (two levels down, each followed by a comma),
// kDirect and kTail. A test's own configuration has one inbound and the caller's outbound as is;
// a configuration shared by several tests tags each inbound ("in-<k>") and each outbound
// ("test-<k>") and routes the one to the other (kRoutingHead, a rule each, kRoutingTail, before
// kTail). "access": "none" turns off the core's access log, a line with the destination of every
// proxied connection: the user's browsing history, kept on disk.
constexpr std::string_view kHead = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ]
  },
  "inbounds": [)";

constexpr std::string_view kInboundBeforePort = R"(
    {
      "listen": "127.0.0.1",
      "port": )";

constexpr std::string_view kInboundAfterPort = R"(,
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
      })";

constexpr std::string_view kInboundTag = R"(,
      "tag": "in-)";

constexpr std::string_view kEnd = R"(
    })";

constexpr std::string_view kBeforeOutbounds = R"(
  ],
  "log": {
    "access": "none",
    "loglevel": "warning"
  },
  "outbounds": [)";

constexpr std::string_view kDirect = R"(
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "UseIPv4"
      },
      "tag": "direct"
    }
  ])";

constexpr std::string_view kRoutingHead = R"(,
  "routing": {
    "rules": [)";

constexpr std::string_view kRuleBeforeInbound = R"(
      {
        "inboundTag": [
          "in-)";

constexpr std::string_view kRuleBeforeOutbound = R"("
        ],
        "outboundTag": "test-)";

constexpr std::string_view kRuleEnd = R"(",
        "type": "field"
      })";

constexpr std::string_view kRoutingTail = R"(
    ]
  })";

constexpr std::string_view kTail = R"(
})";

constexpr int kOutboundDepth = 2;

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

namespace {

// Whether the member `key`: `value` makes the core send traffic of its own (name look-ups)
// through the outbound, which a shared core would send through its first member's outbound
// instead: a domain strategy that resolves names, or a protocol that answers or loops back.
bool MakesTrafficOfItsOwn(const json::Document& doc, const json::Node& key,
                          const json::Node& value) {
  if (value.type != json::Type::kString) return false;
  const std::string_view k = doc.Str(key), v = doc.Str(value);
  if (EqualsFolded(k, "domainStrategy")) return !EqualsFolded(v, "AsIs");
  if (EqualsFolded(k, "protocol")) return EqualsFolded(v, "dns") || EqualsFolded(v, "loopback");
  return false;
}

}  // namespace

bool Shareable(const json::Document& outbound) {
  if (outbound.nodes.empty() || outbound.nodes[0].type != json::Type::kObject) return false;
  for (const json::Node& n : outbound.nodes) {
    if (n.type != json::Type::kString) continue;
    const std::string_view s = outbound.Str(n);
    if (EqualsFolded(s, "proxySettings") || EqualsFolded(s, "dialerProxy")) return false;
  }
  for (size_t i = 0; i < outbound.nodes.size(); ++i) {
    const json::Node& object = outbound.nodes[i];
    if (object.type != json::Type::kObject) continue;
    for (size_t key = i + 1, m = 0; m < object.len; ++m, key = outbound.Next(key + 1)) {
      if (MakesTrafficOfItsOwn(outbound, outbound.nodes[key], outbound.nodes[key + 1])) {
        return false;
      }
    }
  }
  return true;
}

Result<void> generateSharedConfig(const std::vector<int64_t>& ports,
                                  const std::vector<std::string_view>& outbounds,
                                  const std::function<Result<void>(std::string_view)>& emit) {
  std::string out(kHead);
  for (size_t k = 0; k < ports.size(); ++k) {
    if (k > 0) out += ',';
    out.append(kInboundBeforePort);
    AppendInt(out, ports[k]);
    out.append(kInboundAfterPort);
    out.append(kInboundTag);
    AppendInt(out, static_cast<int64_t>(k));
    out += '"';
    out.append(kEnd);
  }
  out.append(kBeforeOutbounds);
  // One outbound's document and text at a time: a group of large outbounds is never held whole,
  // neither parsed nor written.
  for (size_t k = 0; k < outbounds.size(); ++k) {
    Result<json::Document> doc = json::Parse(outbounds[k]);
    if (!doc) return Error{"invalid outbound json: " + doc.error().text};
    SetTag(*doc, "test-" + std::to_string(k));
    out.append("\n    ");
    if (Result<void> written = json::AppendIndented(out, *doc, kOutboundDepth); !written) {
      return Error{written.error().text};
    }
    out += ',';
    if (Result<void> sent = emit(out); !sent) return sent;
    out.clear();
    out.shrink_to_fit();
  }
  out.append(kDirect);
  out.append(kRoutingHead);
  for (size_t k = 0; k < ports.size(); ++k) {
    if (k > 0) out += ',';
    out.append(kRuleBeforeInbound);
    AppendInt(out, static_cast<int64_t>(k));
    out.append(kRuleBeforeOutbound);
    AppendInt(out, static_cast<int64_t>(k));
    out.append(kRuleEnd);
  }
  out.append(kRoutingTail);
  out.append(kTail);
  return emit(out);
}

Result<std::string> generateSharedConfig(const std::vector<int64_t>& ports,
                                         const std::vector<std::string_view>& outbounds) {
  std::string text;
  Result<void> made = generateSharedConfig(ports, outbounds, [&](std::string_view part) {
    text.append(part);
    return Result<void>();
  });
  if (!made) return made.error();
  return text;
}

Result<std::string> generateConfig(int64_t port, std::string_view outbound) {
  Result<json::Document> doc = json::Parse(outbound);
  if (!doc) return Error{"invalid outbound json: " + doc.error().text};

  std::string out;
  out.reserve(kHead.size() + kInboundBeforePort.size() + 20 + kInboundAfterPort.size() +
              kEnd.size() + kBeforeOutbounds.size() + kDirect.size() + kTail.size() + 8);
  out.append(kHead);
  out.append(kInboundBeforePort);
  AppendInt(out, port);
  out.append(kInboundAfterPort);
  out.append(kEnd);
  out.append(kBeforeOutbounds);
  out.append("\n    ");
  if (Result<void> written = json::AppendIndented(out, *doc, kOutboundDepth); !written) {
    return Error{written.error().text};
  }
  out += ',';
  out.append(kDirect);
  out.append(kTail);
  return out;
}

}  // namespace xray
