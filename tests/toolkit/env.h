// Process-wide settings that a test changes for one scope: environment variables, the umask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace toolkit {

// Sets the environment variable `name` to `value`, or unsets it when `value` is null, and puts
// the old value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the umask to `mask` and puts the old one back at the end of the scope.
#if !defined(_WIN32)
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
#endif

#if defined(_WIN32)
// Whether the tests run under wine rather than Windows: a test of what wine cannot show skips
// there, and its name says so.
bool UnderWine();
#endif

}  // namespace toolkit
