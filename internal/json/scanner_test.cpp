// The scanner's two ways with strings, seen through a handler that takes the strings of the
// top-level array and leaves those nested deeper to be checked only.
#include "internal/json/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace json {
namespace {

// `depth` is the number of open containers. The scanner calls Open before it reads anything inside
// a container, so the count is already right when StringOut is asked.
struct Collector {
  int depth = 0;
  std::string taken;  // the taken strings, each followed by '|'

  // Ignores whether the string is a key, so the keys of a top-level object would be taken too,
  // without a '|' after them.
  std::string* StringOut(bool) { return depth == 1 ? &taken : nullptr; }
  void Key(size_t) {}
  void String(const char*, const char*, size_t) {
    if (depth == 1) taken += '|';
  }
  void Number(const char*, const char*, bool) {}
  void Literal(Type, const char*, const char*) {}
  void Open(Type, const char*) { ++depth; }
  void Close(const char*) { --depth; }
};

// The scanner holds a reference to `c`, which therefore has to outlive the scan. On failure the
// strings taken so far are dropped.
template <Strings kStrings>
std::string Scan(std::string_view text) {
  Collector c;
  Result<void> r = Scanner<Collector, kStrings>(text, c).Scan();
  return r ? c.taken : "error: " + r.error().text;
}

TEST(ScannerTest, StringModes) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::string kLone = R"(error: invalid \u escape of a lone surrogate in string literal)";
  // `replace` and `exact` are the results expected in each mode. In exact mode a lone surrogate
  // fails even in strings the handler declines, because the scanner decodes those into its own
  // buffer.
  struct Case {
    std::string name, text, replace, exact;
  } cases[] = {
      {"escapes and pairs", R"(["a\u00e9", "\ud83d\ude00"])", "a\xC3\xA9|\xF0\x9F\x98\x80|",
       "a\xC3\xA9|\xF0\x9F\x98\x80|"},
      {"invalid UTF-8", "[\"caf\xE9\", [\"\xFF\"]]", "caf" + kFFFD + "|", "caf\xE9|"},
      {"lone surrogate in a taken string", R"(["\ud800"])", kFFFD + "|", kLone},
      {"lone surrogate in a checked string", R"([["\udc00"], "a"])", "a|", kLone},
      {"lone surrogate in a checked key", R"([{"\ud800": 1}])", "", kLone},
      {"syntax error before it", R"([x, "\ud800"])",
       "error: invalid character 'x' looking for beginning of value",
       "error: invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scan<Strings::kReplace>(c.text), c.replace);
    EXPECT_EQ(Scan<Strings::kExact>(c.text), c.exact);
  }
}

}  // namespace
}  // namespace json
