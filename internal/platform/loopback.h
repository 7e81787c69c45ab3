// TCP on the loopback address 127.0.0.1: finding a port that is free there, and asking whether
// something listens on one.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/result.h"

namespace platform {

// A TCP port that is free on 127.0.0.1 now: a listener on port 0 is made and closed again, so the
// port is only probed, not held. Errors name the failed step and "127.0.0.1:0", e.g.
// "socket 127.0.0.1:0: Too many open files" (also "bind", "listen", "getsockname"). Does not
// block.
Result<int64_t> FreeLoopbackPort();

// Whether a TCP connection to 127.0.0.1:port completes within `wait` (a TcpConnection); the
// connection is closed again at once. Error "socket 127.0.0.1:<port>: <reason>" when there is no
// socket to try with, which is no answer about the port. Blocks for `wait` at most.
Result<bool> LoopbackAccepts(int64_t port, std::chrono::milliseconds wait);

}  // namespace platform
