// The JSON syntax as one loop over an explicit stack of open containers, so that nesting costs heap
// bytes, not machine stack. A handler, bound at compile time, receives the values as they are read.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/json/document.h"
#include "internal/json/string_scan.h"

namespace json {
namespace internal {

// "unexpected end of JSON input".
Error UnexpectedEnd();
// "invalid character <c quoted> <context>", e.g. "invalid character 'x' after array element".
Error SyntaxError(unsigned char c, std::string_view context);
// The error for a string that stopped with `s.status` (not kOk).
Error StringError(StringScan s);

}  // namespace internal

// Reads `text` and hands its values to a handler, which provides, each called in document order:
//   std::string* StringOut(bool key);
//       where the next string (an object key when `key`) is decoded, or nullptr to only check it
//   void Key(size_t start);  an object key, decoded at StringOut(true) from `start`
//   void String(const char* b, const char* e, size_t start);
//       a string value: its bytes [b, e) with the quotes, decoded (if at all) from `start`
//   void Number(const char* b, const char* e, bool integer);  `integer`: no fraction or exponent
//   void Literal(Type t, const char* b, const char* e);  null, true or false
//   void Open(Type t, const char* b);  '[' or '{' at `b`
//   void Close(const char* e);  the container open last ends just before `e`
// Scan returns the first syntax error, or success when `text` is exactly one value with optional
// whitespace around it and at most kMaxDepth levels of nesting. A handler keeps the errors it
// finds in the values; reporting them only after Scan succeeds puts every syntax error first.
// How a scanner decodes strings. kReplace, the reader's way: invalid UTF-8 and \u escapes of lone
// surrogates become U+FFFD. kExact: bytes stay as they are, invalid UTF-8 too, and a \u escape of a
// lone surrogate is an error, also in a string the handler only has checked.
enum class Strings { kReplace, kExact };

template <class Handler, Strings kStrings = Strings::kReplace>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

  Result<void> Scan();

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Skips whitespace; false at the end of the input.
  bool SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
    return p_ != end_;
  }
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool FailAt(std::string_view context) {
    return Fail(internal::SyntaxError(static_cast<unsigned char>(*p_), context));
  }

  bool Open(bool* empty);
  bool AfterValue(bool* done);
  bool Key();
  bool String(bool key, size_t* start);
  bool Scalar();
  bool Number();
  bool Literal();
  bool Digits(std::string_view context);

  const char* p_;
  const char* end_;
  Handler& h_;
  std::vector<char> objects_;  // per open container: whether it is an object
  std::string scratch_;        // kExact: where strings the handler does not take are decoded
  Error err_;
};

template <class Handler, Strings kStrings>
Result<void> Scanner<Handler, kStrings>::Scan() {
  for (;;) {
    // At the start of a value.
    if (!SkipSpace()) return internal::UnexpectedEnd();
    if (*p_ == '[' || *p_ == '{') {
      bool empty;
      if (!Open(&empty)) return err_;
      if (!empty) continue;
    } else if (!Scalar()) {
      return err_;
    }
    // Close the containers that end here, then go on to the next element or member.
    bool done = false;
    if (!AfterValue(&done)) return err_;
    if (done) return {};
  }
}

// Reads '[' or '{' and what follows before the first value: for an object its first key, for an
// empty container the closing bracket (then `empty` is set).
template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Open(bool* empty) {
  bool object = *p_ == '{';
  if (objects_.size() == static_cast<size_t>(kMaxDepth)) return FailAt("exceeded max depth");
  h_.Open(object ? Type::kObject : Type::kArray, p_);
  objects_.push_back(object);
  ++p_;
  if (!SkipSpace()) return Fail(internal::UnexpectedEnd());
  *empty = *p_ == (object ? '}' : ']');
  if (*empty) {
    objects_.pop_back();
    h_.Close(++p_);
    return true;
  }
  return object ? Key() : true;
}

// After a value: sets `done` at the end of the top-level value, otherwise leaves `p_` at the start
// of the next element or member value.
template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::AfterValue(bool* done) {
  for (;;) {
    if (objects_.empty()) {
      SkipSpace();
      if (p_ != end_) return FailAt("after top-level value");
      *done = true;
      return true;
    }
    if (!SkipSpace()) return Fail(internal::UnexpectedEnd());
    char c = *p_;
    if (objects_.back()) {
      if (c == ',') {
        ++p_;
        if (!SkipSpace()) return Fail(internal::UnexpectedEnd());
        return Key();
      }
      if (c != '}') return FailAt("after object key:value pair");
    } else {
      if (c == ',') {
        ++p_;
        return true;
      }
      if (c != ']') return FailAt("after array element");
    }
    objects_.pop_back();
    h_.Close(++p_);
  }
}

// Reads an object key and the colon after it.
template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Key() {
  if (*p_ != '"') return FailAt("looking for beginning of object key string");
  size_t start;
  if (!String(true, &start)) return false;
  h_.Key(start);
  if (!SkipSpace()) return Fail(internal::UnexpectedEnd());
  if (*p_ != ':') return FailAt("after object key");
  ++p_;
  return true;
}

// Reads the string whose opening quote is at `p_`.
template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::String(bool key, size_t* start) {
  std::string* out = h_.StringOut(key);
  internal::StringScan s;
  if constexpr (kStrings == Strings::kExact) {
    if (out == nullptr) {
      scratch_.clear();
      out = &scratch_;
    }
    *start = out->size();
    s = internal::DecodeStringExact(p_ + 1, end_, *out);
  } else if (out != nullptr) {
    *start = out->size();
    s = internal::DecodeString(p_ + 1, end_, *out);
  } else {
    *start = 0;
    s = internal::ScanString(p_ + 1, end_);
  }
  if (s.status != internal::StringStatus::kOk) return Fail(internal::StringError(s));
  p_ = s.at;
  return true;
}

template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Scalar() {
  char c = *p_;
  if (c == '"') {
    const char* b = p_;
    size_t start;
    if (!String(false, &start)) return false;
    h_.String(b, p_, start);
    return true;
  }
  if (c == '-' || IsDigit(c)) return Number();
  if (c == 't' || c == 'f' || c == 'n') return Literal();
  return FailAt("looking for beginning of value");
}

// Reads one digit or more, failing with `context` when there is none.
template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Digits(std::string_view context) {
  if (p_ == end_) return Fail(internal::UnexpectedEnd());
  if (!IsDigit(*p_)) return FailAt(context);
  do ++p_;
  while (p_ != end_ && IsDigit(*p_));
  return true;
}

template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Number() {
  const char* b = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return Fail(internal::UnexpectedEnd());
    if (!IsDigit(*p_)) return FailAt("in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (!Digits("after decimal point in numeric literal")) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!Digits("in exponent of numeric literal")) return false;
  }
  h_.Number(b, p_, integer);
  return true;
}

template <class Handler, Strings kStrings>
bool Scanner<Handler, kStrings>::Literal() {
  std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
  Type type = *p_ == 't' ? Type::kTrue : *p_ == 'f' ? Type::kFalse : Type::kNull;
  const char* b = p_;
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    for (size_t i = 1; i < word.size(); ++i) {
      ++p_;
      if (p_ == end_) return Fail(internal::UnexpectedEnd());
      if (*p_ != word[i]) {
        std::string context = "in literal ";
        context.append(word).append(" (expecting '").append(1, word[i]).append("')");
        return FailAt(context);
      }
    }
  }
  p_ = b + word.size();
  h_.Literal(type, b, p_);
  return true;
}

}  // namespace json
