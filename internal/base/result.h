// Error values: every fallible operation returns its result together with one of these.
#pragma once

#include <string>
#include <utility>
#include <variant>

// One line of text that says what failed, e.g. "open /x/config/config_run.json: Permission denied".
// `sentinel` is set only on distinguished values that callers recognise by identity (the end of
// input); ordinary errors leave it null.
struct Error {
  std::string text;
  const void* sentinel = nullptr;
};

// A value or an error, in the manner of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a result value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// Prefixes an inner error's text once, e.g. Wrap("no free port: ", err).
inline Error Wrap(std::string_view prefix, const Error& inner) {
  return Error{std::string(prefix) + inner.text};
}
