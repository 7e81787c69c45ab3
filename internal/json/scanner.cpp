/*
 * Builds the errors for a scan that stopped early. Most name the offending byte, quoted by
 * QuoteChar; the end of input and a lone surrogate have fixed texts instead.
 */
#include "internal/json/scanner.h"

#include <cstdio>

namespace json::internal {
namespace {

// The byte in single quotes: printable ASCII as itself (a quote or backslash escaped), other
// bytes as C escapes.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  // The longest result, such as '\x7f' with its quotes, is six characters plus the NUL. An
  // unsigned char never needs more than two hex digits, so eight bytes are enough.
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

Error UnexpectedEnd() { return Error{"unexpected end of JSON input"}; }

Error SyntaxError(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text.append(QuoteChar(c)).append(" ").append(context);
  return Error{std::move(text)};
}

Error StringError(StringScan s) {
  // Must come before `s.at` is read, since at the end of the input there is no byte to quote.
  if (s.status == StringStatus::kEnd) return UnexpectedEnd();
  auto c = static_cast<unsigned char>(*s.at);
  switch (s.status) {
    case StringStatus::kControl:
      return SyntaxError(c, "in string literal");
    case StringStatus::kBadEscape:
      return SyntaxError(c, "in string escape code");
    case StringStatus::kBadHex:
      return SyntaxError(c, R"(in \u hexadecimal character escape)");
    case StringStatus::kLoneSurrogate:
      return Error{R"(invalid \u escape of a lone surrogate in string literal)"};
    // Callers pass only failed scans; this branch just gives every path a return value.
    default:
      return UnexpectedEnd();
  }
}

}  // namespace json::internal
