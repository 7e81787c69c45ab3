// The http:// URLs the check fetches and is redirected to: parsed into what a request through a
// SOCKS5 proxy needs, and a redirect's Location resolved against the URL that answered it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace check {

struct HttpUrl {
  std::string host;    // as written, without the brackets of an IPv6 address
  bool ipv6 = false;   // `host` is an IPv6 address (written in brackets)
  int port = 80;       // 1 to 65535
  std::string target;  // the request target: the path ("/" when empty) and query, no fragment

  // The URL again, normalised: "http://" host, ":" port unless 80, target.
  std::string Text() const;
  // The Host header's value: the host (in brackets for IPv6), ":" port unless 80.
  std::string Authority() const;
};

// `url` taken apart. It must be "http://" (any case) host [":" port] [path] ["?" query]
// ["#" fragment], without user information. Spaces and bytes past ASCII in the path and query are
// percent-encoded; other control bytes are refused. Errors: `Protocol "<scheme>" not supported`
// for another scheme, "URL using bad/illegal format or missing URL" otherwise.
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// The URL that a redirect from `base` to `location` (a Location header's value, surrounding
// blanks removed) names: an absolute URL, or one relative to `base` ("//host/path", "/path",
// "path", "?query", "#fragment"), with "." and ".." segments resolved. Errors as ParseHttpUrl's.
Result<HttpUrl> ResolveLocation(const HttpUrl& base, std::string_view location);

// The bytes 0-255 of a dotted IPv4 address ("192.0.2.7"), when `host` is one; false otherwise.
bool ParseIpv4(std::string_view host, uint8_t address[4]);

}  // namespace check
