// Reading one JSON string literal: syntax checks, escape decoding, and invalid UTF-8 and lone
// surrogates turned into U+FFFD.
#pragma once

#include <cstdint>
#include <string>

namespace json::internal {

enum class StringStatus {
  kOk,             // `at` is one past the closing quote
  kEnd,            // the input ended inside the string
  kControl,        // `at` is a raw byte below 0x20
  kBadEscape,      // `at` is the byte after a backslash that starts no escape
  kBadHex,         // `at` is the byte of a \u escape that is not a hex digit
  kLoneSurrogate,  // `at` is the backslash of a \u escape of a lone surrogate (exact decoding)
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

// Like DecodeString, but keeps the bytes as they are, invalid UTF-8 too, and stops with
// kLoneSurrogate at a \u escape of a lone surrogate: the text appended is exactly what was written.
StringScan DecodeStringExact(const char* p, const char* end, std::string& out);

}  // namespace json::internal
