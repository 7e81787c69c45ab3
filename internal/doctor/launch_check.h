// Starting a native-messaging host the way a browser does and exchanging requests with it: a PING,
// or a START and a STOP as the extension sends them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace doctor {

struct LaunchTimes {
  std::chrono::milliseconds answer{2000};  // from the start to the whole reply frame
  std::chrono::milliseconds exit{2000};    // from closing its input to its exit
};

// Starts `host` with `args` after argv[0], pipes on its standard input, output and error, its own
// folder as working directory and no other descriptor, sends one PING frame and reads one frame
// back, then closes its standard input and waits for it to exit. Returns what it saw when all of
// that went right ("answered PING in 12 ms, exited when its input closed"), else the verdict for a
// person: the host did not start, exited before answering, wrote something that is not the PING
// reply, did not answer in time, or did not exit after its input closed. Blocks for at most
// answer + exit and leaves no child behind: a host that overstays is killed and reaped. The
// caller ignores SIGPIPE, as a host that exits early closes the pipe the PING goes into. On
// Windows, as Chromium there does, the host is started by its path in the system's form (`host`
// may have either slash) and both its input and its output are closed before the wait. Chromium
// hands the host named pipes and its own standard error; these are anonymous pipes, which the host
// reads and writes through the same calls, and standard error is a pipe too, so that a verdict can
// quote it.
Result<std::string> LaunchHost(const std::string& host, const std::vector<std::string>& args,
                               const LaunchTimes& times);

// Starts `host` as LaunchHost does and sends what the extension sends to use the proxy: a START
// with a direct outbound ({"protocol":"freedom"}), then, once that answered with a port, a STOP;
// then closes its input and waits for it to exit. Each reply is awaited for `times.answer`, the
// exit for `times.exit`. Returns what it saw ("started a core on port 40123 in 215 ms and stopped
// it, exited when its input closed"), else the verdict: a START that failed gives the host's
// own error text unchanged ("failed to start xray: core exited with status 23"); otherwise the
// texts of LaunchHost, with START or STOP in place of PING. Blocks for at most twice
// `times.answer` plus `times.exit`, and leaves no child behind; the host ends the core it started
// once its input closes.
Result<std::string> StartCoreThroughHost(const std::string& host,
                                         const std::vector<std::string>& args,
                                         const LaunchTimes& times);

// `bytes` for a one-line message: printable ASCII as it is, anything else as \xNN, cut after
// `max` bytes with "...".
std::string Printable(std::string_view bytes, size_t max);

}  // namespace doctor
