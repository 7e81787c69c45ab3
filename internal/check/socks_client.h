// The HTTP check's own client: SOCKS5 and HTTP/1.1 over platform::TcpConnection, no library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/result.h"
#include "internal/check/http_check.h"

namespace check {

// check::Get's contract (http_check.h). Each request goes on a connection of its own: a SOCKS5
// greeting offering no authentication, a CONNECT to the URL's host by name (an IPv4 address as
// such), for the proxy to resolve; then "GET <target> HTTP/1.1" with Host and "Connection: close",
// and the response read up to the end of its head, never further. Interim (1xx) responses are
// skipped; a 3xx with a Location is followed, to http:// URLs only, 10 times at most. The figure
// runs from the first connect to the end of the final response's head. The causes of errors are
// libcurl's words where libcurl has them:
//   Failed to connect to 127.0.0.1 port <port> after <ms> ms: <reason>
//   socket: <reason>
//   Connection timed out after <ms> milliseconds                (connecting, or the proxy's part)
//   Operation timed out after <ms> milliseconds with 0 bytes received  (the request's part)
//   connection to proxy closed; Recv failure: <reason>; Send failure: <reason>
//   Received invalid version in initial SOCKS5 response.; No authentication method was
//   acceptable.; SOCKS5 reply has wrong version, version should be 5.; SOCKS5 reply has wrong
//   address type.
//   Can't complete SOCKS5 connection to <host>. (<code>: <meaning>)
//   Empty reply from server; Received HTTP/0.9 when not allowed (not an HTTP response);
//   Unsupported HTTP version (<version>) in response; Unsupported response code in HTTP
//   response; Nul byte in header; Too large response headers: <bytes> > 307200
//   Maximum (10) redirects followed
// and where it has none (it waits for more, or accepts what it should not):
//   SOCKS5 proxy chose an authentication method that was not offered (<method>)
//   Response headers cut short: the connection closed after <bytes> bytes of them
//   Redirect to "<location>": Protocol "https" not supported (or its URL's own error)
Result<Response> SocksClientGet(std::string_view url, int64_t proxy_port,
                                std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace check
