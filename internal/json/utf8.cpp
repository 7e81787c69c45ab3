/*
 * Checks text one sequence at a time, leaving the multi-byte ones to ValidSequenceLength, and
 * encodes a code point in one to four bytes.
 */
#include "internal/json/utf8.h"

namespace json {

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    // ASCII has to be stepped over here, because ValidSequenceLength returns 0 for it.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = ValidSequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void AppendRune(std::string& out, uint32_t r) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C, which gives E2 82 AC.
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

}  // namespace json
