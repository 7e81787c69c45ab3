#include "internal/json/string_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "internal/json/utf8.h"

namespace json::internal {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// For eight bytes loaded little-endian, a mask whose lowest set bit is the high bit of the first
// byte that ends a plain run: a quote, a backslash, a control byte or, when `kDecode` (decoding
// with U+FFFD for invalid UTF-8), a byte of 0x80 or above (it needs a UTF-8 check). Bits above the
// lowest one can be spurious, since the borrow of a subtraction runs into the next byte.
template <bool kDecode>
inline uint64_t StopMask(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t m = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  if constexpr (kDecode) m |= w;
  return m & kHighBits;
}

// Moves `p` to the first byte that ends a plain run, or to within eight bytes of `end`.
template <bool kDecode>
inline const char* SkipPlain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (uint64_t m = StopMask<kDecode>(w)) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the four hex digits at `p` into `r`.
StringScan ReadHex4(const char* p, const char* end, uint32_t* r) {
  *r = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end) return {p, StringStatus::kEnd};
    int v = HexValue(*p);
    if (v < 0) return {p, StringStatus::kBadHex};
    *r = (*r << 4) | static_cast<uint32_t>(v);
  }
  return {p, StringStatus::kOk};
}

// Whether the six bytes at `p` are a \u escape of a low surrogate; its value goes to `r`.
bool LowSurrogateEscape(const char* p, const char* end, uint32_t* r) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  return ReadHex4(p + 2, end, r).status == StringStatus::kOk && *r >= 0xDC00 && *r <= 0xDFFF;
}

// Reads the \u escape at `p` (the backslash), with the low half of a surrogate pair after it.
// Decoding, a lone surrogate becomes U+FFFD, or with `kExact` an error.
template <bool kDecode, bool kExact>
StringScan UnicodeEscape(const char* p, const char* end, std::string* out) {
  uint32_t r;
  StringScan s = ReadHex4(p + 2, end, &r);
  if (s.status != StringStatus::kOk) return s;
  const char* next = p + 6;
  if constexpr (kDecode) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      uint32_t low;
      if (r <= 0xDBFF && LowSurrogateEscape(next, end, &low)) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        next += 6;
      } else if constexpr (kExact) {
        return {p, StringStatus::kLoneSurrogate};
      } else {
        r = 0xFFFD;
      }
    }
    AppendRune(*out, r);
  }
  return {next, StringStatus::kOk};
}

// Reads the escape at `p` (the backslash).
template <bool kDecode, bool kExact>
StringScan Escape(const char* p, const char* end, std::string* out) {
  const char* q = p + 1;
  if (q == end) return {q, StringStatus::kEnd};
  char c;
  switch (*q) {
    case '"':
    case '\\':
    case '/':
      c = *q;
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u':
      return UnicodeEscape<kDecode, kExact>(p, end, out);
    default:
      return {q, StringStatus::kBadEscape};
  }
  if constexpr (kDecode) out->push_back(c);
  return {q + 1, StringStatus::kOk};
}

// Checks the string, or with `kDecode` also appends its text to `out`: invalid UTF-8 as U+FFFD, or
// with `kExact` as it is.
template <bool kDecode, bool kExact = false>
StringScan Scan(const char* p, const char* end, std::string* out) {
  const char* run = p;  // start of the plain bytes not yet appended to `out`
  for (;;) {
    p = SkipPlain < kDecode && !kExact > (p, end);
    if (p == end) return {p, StringStatus::kEnd};
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (kDecode) out->append(run, p);
      return {p + 1, StringStatus::kOk};
    }
    if (c == '\\') {
      if constexpr (kDecode) out->append(run, p);
      StringScan s = Escape<kDecode, kExact>(p, end, out);
      if (s.status != StringStatus::kOk) return s;
      p = run = s.at;
    } else if (c < 0x20) {
      return {p, StringStatus::kControl};
    } else if (kDecode && !kExact && c >= 0x80) {
      auto u = reinterpret_cast<const unsigned char*>(p);
      if (int n = ValidSequenceLength(u, reinterpret_cast<const unsigned char*>(end))) {
        p += n;
      } else {
        out->append(run, p);
        out->append(kReplacement, 3);
        run = ++p;
      }
    } else {
      ++p;  // a plain byte among the last few, which SkipPlain leaves to this loop
    }
  }
}

}  // namespace

StringScan ScanString(const char* p, const char* end) { return Scan<false>(p, end, nullptr); }

StringScan DecodeString(const char* p, const char* end, std::string& out) {
  return Scan<true>(p, end, &out);
}

StringScan DecodeStringExact(const char* p, const char* end, std::string& out) {
  return Scan<true, true>(p, end, &out);
}

}  // namespace json::internal
