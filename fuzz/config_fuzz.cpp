// Any outbound bytes: the core configuration is valid JSON whose first outbound reads back equal
// to the input's own reading; errors only in the two known forms.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/xray/core_config.h"

namespace {

// The canonical text of the value rooted at `i`: indented, keys sorted, last duplicate kept.
std::string Canonical(const json::Document& doc, size_t i) {
  json::Document sub;
  const size_t end = doc.Next(i);
  for (size_t k = i; k < end; ++k) {
    json::Node n = doc.nodes[k];
    if (n.type == json::Type::kArray || n.type == json::Type::kObject) n.pos -= i;
    sub.nodes.push_back(n);
  }
  sub.strings = doc.strings;
  std::string out;
  if (!json::AppendIndented(out, sub, 2)) __builtin_trap();
  return out;
}

// Index of the first element of the top-level "outbounds" array in a core configuration.
size_t FirstOutbound(const json::Document& doc) {
  const json::Node& root = doc.nodes[0];
  size_t k = 1;
  for (uint32_t m = 0; m < root.len; ++m) {
    bool is_outbounds = doc.Str(doc.nodes[k]) == "outbounds";
    size_t value = k + 1;
    if (is_outbounds) return value + 1;
    k = doc.Next(value);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view outbound(reinterpret_cast<const char*>(data), size);
  Result<std::string> cfg = xray::generateConfig(1080, outbound);
  if (!cfg) {
    const std::string& t = cfg.error().text;
    bool known = t.rfind("invalid outbound json: ", 0) == 0 ||
                 (t.rfind("invalid character '", 0) == 0 && t.size() > 20 &&
                  t.compare(t.size() - 18, 18, "exceeded max depth") == 0);
    if (!known) __builtin_trap();
    return 0;
  }
  Result<json::Document> doc = json::Parse(*cfg);
  Result<json::Document> in = json::Parse(outbound);
  if (!doc || !in) __builtin_trap();
  if (Canonical(*doc, FirstOutbound(*doc)) != Canonical(*in, 0)) __builtin_trap();
  return 0;
}
