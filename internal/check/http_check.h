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
// once. A response of any status is a success.
//
// The client is this program's own, over platform::TcpConnection (no HTTP library: the same code
// on every system). Each request goes on a connection of its own: a SOCKS5 greeting offering no
// authentication; a CONNECT to the URL's host by name (an IPv4 address as such, an IPv6 one as
// its text); then "GET <target> HTTP/1.1" with Host and "Connection: close", and the response
// read up to the end of its head, 300 KiB at most. Interim (1xx) responses are skipped; a 3xx
// with a Location is followed, to http:// URLs only, 10 times at most. The figure runs from the
// first connect to the end of the final response's head.
//
// Errors, when no response arrived: `Get "<url>": <cause>`, e.g. `Get
// "http://www.gstatic.com/generate_204": Operation timed out after 5000 milliseconds with 0 bytes
// received`. The causes are libcurl's words where libcurl has them:
//   Failed to connect to 127.0.0.1 port <port> after <ms> ms: <reason>
//   socket: <reason>                                              (no socket to be had)
//   Connection timed out after <ms> milliseconds                  (connecting, the proxy's part)
//   Operation timed out after <ms> milliseconds with 0 bytes received     (the request's part)
//   connection to proxy closed; Recv failure: <reason>; Send failure: <reason>
//   Received invalid version in initial SOCKS5 response.; No authentication method was
//   acceptable.; SOCKS5 reply has wrong version, version should be 5.; SOCKS5 reply has wrong
//   address type.
//   Can't complete SOCKS5 connection to <host>. (<code>: <meaning>)
//   Empty reply from server; Received HTTP/0.9 when not allowed       (not an HTTP response)
//   Unsupported HTTP version (<version>) in response; Unsupported response code in HTTP
//   response; Nul byte in header; Too large response headers: <bytes> > 307200
//   Maximum (10) redirects followed
//   URL using bad/illegal format or missing URL; Protocol "<scheme>" not supported
// and where libcurl has none (it waits for more, or takes what it should not):
//   SOCKS5 proxy chose an authentication method that was not offered (<method>)
//   SOCKS5: host name too long for the proxy (<bytes> bytes, at most 255)
//   Response headers cut short: the connection closed after <bytes> bytes of them
//   Redirect to "<location>": Protocol "https" not supported      (or the URL's own error)
//   invalid proxy port <port>
Result<Response> Get(std::string_view url, int64_t proxy_port,
                     std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace check
