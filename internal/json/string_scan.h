// Reading one JSON string literal: syntax checks, escape decoding, and invalid UTF-8 and lone
// surrogates turned into U+FFFD.
#pragma once

#include <cstdint>
#include <string>

namespace json::internal {

enum class StringStatus {
  kOk,         // `at` is one past the closing quote
  kEnd,        // the input ended inside the string
  kControl,    // `at` is a raw byte below 0x20
  kBadEscape,  // `at` is the byte after a backslash that starts no escape
  kBadHex,     // `at` is the byte of a \u escape that is not a hex digit
};

struct StringScan {
  const char* at;
  StringStatus status;
};

// Reads the string whose opening quote is just before `p`. ScanString only checks it;
// DecodeString also appends the decoded text to `out`, always valid UTF-8: escapes decoded, a
// \u escape of a lone surrogate as U+FFFD, and each byte that does not start a complete, valid
// UTF-8 sequence as U+FFFD (moving on by that one byte). Neither reads at or past `end`.
StringScan ScanString(const char* p, const char* end);
StringScan DecodeString(const char* p, const char* end, std::string& out);

// Appends the UTF-8 encoding of the code point `r` (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, uint32_t r);

// The length (2 to 4) of the valid UTF-8 sequence at `p` whose first byte is 0x80 or above, or 0
// when the bytes before `end` do not form one (overlong, surrogate, above U+10FFFF, cut short).
int ValidSequenceLength(const unsigned char* p, const unsigned char* end);

}  // namespace json::internal
