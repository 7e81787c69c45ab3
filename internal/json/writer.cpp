#include "internal/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/json/reader.h"
#include "internal/json/sink.h"
#include "internal/json/utf8.h"

// The oldest macOS the build targets is 13.3, the first whose libc++ has std::to_chars for double
// (PutShortestDouble). An older target fails here, with the reason.
#if defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && \
    __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130300
#error "std::to_chars for double needs macOS 13.3 or later: set CMAKE_OSX_DEPLOYMENT_TARGET to 13.3"
#endif

namespace json {
namespace {

// Bytes inside a string of raw JSON that the compact writer looks at: the string's end, an
// escape, the characters made safe for HTML, and the lead byte of U+2028 and U+2029.
constexpr auto kCompactSpecial = [] {
  std::array<bool, 256> t{};
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  t[0xE2] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The letter of a two-character escape, or 0 where \u00xx is written.
char ShortEscape(uint8_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

char* PutUnicodeEscape(char* p, const char (&hex4)[5]) {
  p[0] = '\\';
  p[1] = 'u';
  std::memcpy(p + 2, hex4, 4);
  return p + 6;
}

char* PutAsciiEscape(char* p, uint8_t c) {
  if (char e = ShortEscape(c)) {
    p[0] = '\\';
    p[1] = e;
    return p + 2;
  }
  const char hex4[5] = {'0', '0', kHex[c >> 4], kHex[c & 15], 0};
  return PutUnicodeEscape(p, hex4);
}

bool IsLineOrParagraphSeparator(const uint8_t* s, size_t n) {
  return n >= 3 && s[0] == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9);
}

// Writes the shortest digits of a non-integral or large `d` (finite, not 0) in ECMAScript form.
char* PutShortestDouble(char* p, double d) {
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* q = buf;
  if (*q == '-') *p++ = *q++;
  char digits[24];
  int k = 0;
  digits[k++] = *q++;
  if (*q == '.') {
    for (++q; *q != 'e'; ++q) digits[k++] = *q;
  }
  ++q;  // 'e'
  const bool negative_exp = *q++ == '-';
  int e = 0;
  while (q < end) e = e * 10 + (*q++ - '0');
  const int n = (negative_exp ? -e : e) + 1;  // d = 0.digits * 10^n
  if (k <= n && n <= 21) {
    std::memcpy(p, digits, k);
    std::memset(p + k, '0', n - k);
    return p + n;
  }
  if (0 < n && n <= 21) {
    std::memcpy(p, digits, n);
    p[n] = '.';
    std::memcpy(p + n + 1, digits + n, k - n);
    return p + k + 1;
  }
  if (-6 < n && n <= 0) {
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', -n);
    std::memcpy(p + 2 - n, digits, k);
    return p + 2 - n + k;
  }
  *p++ = digits[0];
  if (k > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, k - 1);
    p += k - 1;
  }
  *p++ = 'e';
  *p++ = n - 1 < 0 ? '-' : '+';
  return std::to_chars(p, p + 4, std::abs(n - 1)).ptr;
}

}  // namespace

void PutStringTail(Sink& sink, const unsigned char* in, const unsigned char* end) {
  // The caller made room for the rest of the string without escapes; every escape below makes
  // more.
  char* p = sink.p;
  for (;;) {
    const unsigned char* run = in;
    while (in < end && kPlainStringByte[*in]) ++in;
    std::memcpy(p, run, in - run);
    p += in - run;
    if (in == end) break;
    const size_t left = end - in;
    sink.p = p;
    sink.Room(6 + left + 1);
    p = sink.p;
    if (*in < 0x80) {
      p = PutAsciiEscape(p, *in++);
    } else if (IsLineOrParagraphSeparator(in, left)) {
      p = PutUnicodeEscape(p, in[2] == 0xA8 ? "2028" : "2029");
      in += 3;
    } else if (int n = ValidSequenceLength(in, end)) {
      std::memcpy(p, in, n);
      p += n;
      in += n;
    } else {
      p = PutUnicodeEscape(p, "fffd");
      ++in;
    }
  }
  *p++ = '"';
  sink.p = p;
}

void PutNumber(Sink& sink, double d) {
  sink.Room(32);
  char* p = sink.p;
  if (!std::isfinite(d)) {
    // JSON has no infinities and NaN; they are written as null, as ECMAScript does.
    sink.p = std::copy_n("null", 4, p);
  } else if (d == 0) {
    if (std::signbit(d)) *p++ = '-';
    *p++ = '0';
    sink.p = p;
  } else if (std::fabs(d) < 0x1p53 && d == std::trunc(d)) {
    // Every integer below 2^53 is a double of its own, so its decimal digits are the shortest.
    sink.p = std::to_chars(p, p + 32, static_cast<int64_t>(d)).ptr;
  } else {
    sink.p = PutShortestDouble(p, d);
  }
}

void PutCompact(Sink& sink, std::string_view raw) {
  const auto* in = reinterpret_cast<const uint8_t*>(raw.data());
  const auto* end = in + raw.size();
  // Never longer than the input but for the escapes, which make room for themselves.
  sink.Room(raw.size());
  char* p = sink.p;
  while (in < end) {
    const uint8_t c = *in++;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    *p++ = static_cast<char>(c);
    if (c != '"') continue;
    while (in < end) {
      const uint8_t s = *in;
      // Copied as it is; of the lead bytes 0xE2 only those of U+2028 and U+2029 are escaped.
      if (!kCompactSpecial[s] || (s == 0xE2 && !IsLineOrParagraphSeparator(in, end - in))) {
        *p++ = static_cast<char>(s);
        ++in;
      } else if (s == '"') {
        *p++ = '"';
        ++in;
        break;
      } else if (s == '\\') {
        // An escape stays as it was; only its first two bytes need care not to end the string.
        *p++ = '\\';
        if (++in < end) *p++ = static_cast<char>(*in++);
      } else {
        sink.p = p;
        sink.Room(6 + (end - in));
        p = sink.p;
        if (s == 0xE2) {
          p = PutUnicodeEscape(p, in[2] == 0xA8 ? "2028" : "2029");
          in += 3;
        } else {
          p = PutAsciiEscape(p, s);
          ++in;
        }
      }
    }
  }
  sink.p = p;
}

void AppendString(std::string& out, std::string_view s) {
  Sink sink(out, s.size() + 2);
  PutString(sink, s);
}

void AppendStringMinimal(std::string& out, std::string_view s) {
  auto needs_escape = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  Sink sink(out, s.size() + 2);
  sink.Put('"');
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = in + s.size();
  for (;;) {
    const unsigned char* run = in;
    while (in != end && !needs_escape(*in)) ++in;
    sink.Put(std::string_view(reinterpret_cast<const char*>(run), in - run));
    if (in == end) break;
    sink.Room(6);
    sink.p = PutAsciiEscape(sink.p, *in++);
  }
  sink.Put('"');
}

void AppendNumber(std::string& out, double d) {
  Sink sink(out, 32);
  PutNumber(sink, d);
}

Result<void> AppendCompact(std::string& out, std::string_view raw) {
  if (Result<void> valid = Validate(raw); !valid) return valid;
  Sink sink(out, raw.size());
  PutCompact(sink, raw);
  return {};
}

}  // namespace json
