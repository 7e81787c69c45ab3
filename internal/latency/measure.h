// The measured request of one test: the HTTP check through its core, run once more on a core of
// its own when a shared core was to blame for its failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/check/http_check.h"
#include "internal/xray/manager.h"

namespace latency {

// The check (check::Get of check::kCheckUrl) through `core`, whose `cleanup` the caller holds. A
// test on a shared core whose check failed because of the core (it ended, or froze: every test on
// it timed out) runs `cleanup`, starts a core of its own for `outbound` and checks once more, so
// that no figure or error comes from another test's outbound; `core` and `cleanup` are then that
// core's (`cleanup` empty, and xray::StartTest's error returned, when it does not start). A check
// that failed on a core that ended says so: "xray core ended during the test: <how it ended>".
// Otherwise check::Get's result. Blocks for the check, twice when it runs again; on a test worker.
Result<check::Response> Measure(const std::string& installDir, std::string_view outbound,
                                xray::TestCore& core, std::function<void()>& cleanup);

}  // namespace latency
