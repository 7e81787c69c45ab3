// Deterministic outbound documents of a chosen size for the configuration benchmarks.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// A compact outbound object of at least `min_bytes` bytes, shaped like a real one: a protocol and
// tag, "settings" with an array of servers, each with an address, a port and an array of users
// (ids, emails, levels, flows), "streamSettings" with nested TLS and transport sections, and
// "mux". Keys are not in sorted order. The same size always gives the same text.
std::string MakeOutbound(size_t min_bytes);

}  // namespace bench
