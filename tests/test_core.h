// The real proxy core that unit and end-to-end tests run: $WEXO_TEST_CORE, or Debian's v2ray
// (which takes the same command line) when the variable is unset or empty.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_core {

// The core's path, made absolute (against the test's working directory, so better give an
// absolute one): tests link to it from other folders.
inline std::string Path() {
  const char* env = std::getenv("WEXO_TEST_CORE");
  return std::filesystem::absolute(env && *env ? env : "/usr/bin/v2ray").string();
}

// Whether the core can be run; tests that need it skip with MissingReason() when not.
inline bool Available() { return ::access(Path().c_str(), X_OK) == 0; }

inline std::string MissingReason() {
  return "no proxy core to run at " + Path() + " (set WEXO_TEST_CORE to the absolute path of one)";
}

}  // namespace test_core
