// The executables that tests run: the build's own, the test programs beside them, and the real
// proxy core.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

std::string HostPath();
std::string RegisterPath();
std::string ClientPath();
// A program built from tests/programs/<name>.cpp.
std::string TestProgram(std::string_view name);

// The real proxy core: $WEXO_TEST_CORE, or Debian's v2ray (which takes the same command line)
// when the variable is unset or empty; made absolute against the test's working directory, so
// better give an absolute one, since tests link to it from other folders.
std::string RealCorePath();
// Whether the real core can be run; tests that need it skip with RealCoreMissing() when not.
bool RealCoreAvailable();
std::string RealCoreMissing();
// An outbound for the real core, tagged "proxy", that takes every connection to 127.0.0.1:`port`
// whatever its destination.
std::string RedirectOutbound(int port);

}  // namespace toolkit
