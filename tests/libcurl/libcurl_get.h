// check::Get's contract kept by libcurl, as the host shipped it before it had a client of its own:
// what the check's tests and its benchmark compare that client with. libcurl is loaded at run time
// (the system's copy), so that nothing needs it to build but its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/result.h"
#include "internal/check/http_check.h"

namespace libcurl {

// Loads and initialises libcurl on the first successful call; later calls return at once.
// Error: "libcurl unavailable: <loader text>". Thread-safe.
Result<void> Load();

// One GET of `url` through the SOCKS5 proxy at 127.0.0.1:`proxy_port`, as check::Get: redirects
// followed (10 at most), the transfer ended at the final response's head, timed to it, bounded by
// `limit`, the environment's proxies ignored. Errors `Get "<url>": <libcurl's text>`, or Load's.
Result<check::Response> Get(std::string_view url, int64_t proxy_port,
                            std::chrono::milliseconds limit = check::kDefaultLimit);

}  // namespace libcurl
