#include "internal/latency/measure.h"

#include <chrono>
#include <optional>
#include <utility>

namespace latency {
namespace {

// How long a test whose check failed gives its core to be seen ending: a core that crashed broke
// the connection a moment before the system reports its end.
constexpr std::chrono::milliseconds kEndGrace{20};

}  // namespace

Result<check::Response> Measure(const std::string& installDir, std::string_view outbound,
                                xray::TestCore& core, std::function<void()>& cleanup) {
  Result<check::Response> resp = check::Get(check::kCheckUrl, core.port);
  if (core.shared) {
    bool again = false;
    if (!resp && core.ended(kEndGrace)) {
      again = true;
      (void)core.all_timed_out(false, {});
    } else {
      const bool timed_out = !resp && resp.error().text.find("timed out") != std::string::npos;
      again = core.all_timed_out(timed_out, 2 * check::kDefaultLimit);
    }
    if (again) {
      cleanup();
      cleanup = nullptr;
      Result<xray::TestCore> alone = xray::StartTest(installDir, outbound);
      if (!alone) return alone.error();
      core = std::move(*alone);
      cleanup = core.cleanup;
      resp = check::Get(check::kCheckUrl, core.port);
    }
  }
  if (!resp) {
    if (std::optional<Error> end = core.ended(kEndGrace)) {
      return Error{"xray core ended during the test: " + end->text};
    }
  }
  return resp;
}

}  // namespace latency
