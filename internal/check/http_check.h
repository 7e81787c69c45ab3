// The connectivity check: one HTTP GET through a local SOCKS5 proxy, timed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/result.h"

namespace check {

// Answers 204 with an empty body; what the check fetches.
inline constexpr std::string_view kCheckUrl = "http://www.gstatic.com/generate_204";

inline constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::seconds(5);

struct Response {
  long status = 0;  // the HTTP status of the final response, after redirects
  // How long the transfer took, rounded down to whole milliseconds: connecting through the proxy,
  // the request, redirects, up to the final response's headers.
  int64_t latency_ms = 0;
};

// One GET of `url` through the SOCKS5 proxy at 127.0.0.1:`proxy_port`, the proxy resolving the
// host name; redirects are followed. The transfer ends as soon as the final response's status
// line and headers are in: its body is never read, so a late, cut or malformed body changes
// nothing. Proxy settings in the environment are ignored. Blocks up to `limit` (connecting,
// request, redirects, the final response's headers). Safe to call from any number of threads at
// once. A response of any status is a success. Errors, when no response arrived:
// `Get "<url>": <cause>`, e.g. `Get "http://www.gstatic.com/generate_204": Operation timed out
// after 5000 milliseconds with 0 bytes received`; `Get "<url>": socket: Too many open files`
// when no socket could be had; `Get "<url>": HTTP client unavailable: <loader text>` when
// libcurl cannot be loaded (tried again on the next call).
Result<Response> Get(std::string_view url, int64_t proxy_port,
                     std::chrono::milliseconds limit = kDefaultLimit);

// Get() with libcurl loaded from `library` (see LoadCurl), for tests.
Result<Response> GetWithLibrary(std::string_view library, std::string_view url, int64_t proxy_port,
                                std::chrono::milliseconds limit);

}  // namespace check
