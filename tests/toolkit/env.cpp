#include "tests/toolkit/env.h"

#include <stdlib.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

namespace toolkit {

namespace {

void Set(const std::string& name, const char* value) {
#if defined(_WIN32)
  // Both the C runtime's copy and the process's own, which children inherit.
  ::_putenv_s(name.c_str(), value ? value : "");
  ::SetEnvironmentVariableA(name.c_str(), value);
#else
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }

#if defined(_WIN32)
bool UnderWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}
#else
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }
#endif

}  // namespace toolkit
