#include "internal/json/number.h"

#include <charconv>
#include <system_error>

#if !defined(__cpp_lib_to_chars)
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the magnitude of the number [p, e) is at least 1, judged from where its first
// significant digit sits; a huge exponent is only counted far enough to tell.
[[maybe_unused]] bool AtLeastOne(const char* p, const char* e) {
  if (*p == '-') ++p;
  int64_t shift = 0;  // the value is 0.d1d2... times 10^(shift + exponent)
  bool significant = false;
  for (; p != e && IsDigit(*p); ++p) {
    if (significant || *p != '0') {
      significant = true;
      ++shift;
    }
  }
  if (p != e && *p == '.') {
    for (++p; p != e && IsDigit(*p); ++p) {
      if (significant) continue;
      if (*p == '0') {
        --shift;
      } else {
        significant = true;
      }
    }
  }
  if (!significant) return false;
  int64_t exponent = 0;
  if (p != e) {  // 'e' or 'E'
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != e && exponent < 1'000'000'000'000; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  return shift + exponent > 0;
}

#if defined(__cpp_lib_to_chars)
// std::from_chars reports underflow and overflow alike; the position of the digits tells which.
bool ParseDouble(const char* b, const char* e, double* out) {
  double d;
  auto [ptr, ec] = std::from_chars(b, e, d);
  if (ec == std::errc()) {
    *out = d;
    return true;
  }
  if (AtLeastOne(b, e)) return false;
  *out = *b == '-' ? -0.0 : 0.0;
  return true;
}
#else
// Libraries without std::from_chars for double (libc++ before 20): strtod in the C locale, whatever
// the process locale is. It returns infinity only on overflow.
bool ParseDouble(const char* b, const char* e, double* out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(b, e);
  double d = strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}
#endif

}  // namespace

bool ToDouble(const char* b, const char* e, bool integer, double* out) {
  bool negative = *b == '-';
  const char* p = b + negative;
  if (integer && e - p <= 15) {  // below 2^53, so the conversion is exact
    uint64_t v = 0;
    for (; p != e; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    double d = static_cast<double>(v);
    *out = negative ? -d : d;
    return true;
  }
  return ParseDouble(b, e, out);
}

bool FitsDouble(const char* b, const char* e, bool integer) {
  if (integer && e - b <= 300) return true;
  double d;
  return ToDouble(b, e, integer, &d);
}

bool ToInt64(const char* b, const char* e, int64_t* out) {
  int64_t v;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) return false;
  *out = v;
  return true;
}

std::string NumberText(const char* b, const char* e) {
  constexpr size_t kMax = 64;
  if (static_cast<size_t>(e - b) <= kMax) return std::string(b, e);
  return std::string(b, kMax) + "...";
}

}  // namespace json
