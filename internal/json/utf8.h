// UTF-8 as JSON text carries it: checking byte sequences and encoding code points, for the reader,
// the writers and callers that take text only when it is exactly UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// The length (2 to 4) of the valid UTF-8 sequence at `p` whose first byte is 0x80 or above, or 0
// when the bytes before `end` do not form one (overlong, surrogate, above U+10FFFF, cut short).
// Inline: the reader and the writers call it for every non-ASCII sequence.
inline int ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // A continuation byte, the start of an overlong 2-byte form, or one above U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return 0;
  if (b0 < 0xE0) {
    n = 2;
  } else if (b0 < 0xF0) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF
  } else {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  if (end - p < n || p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Whether all of `s` is valid UTF-8, as ValidSequenceLength judges each sequence.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of the code point `r` (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, uint32_t r);

}  // namespace json
