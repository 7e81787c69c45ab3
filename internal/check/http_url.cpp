#include "internal/check/http_url.h"

#include <vector>

namespace check {
namespace {

constexpr std::string_view kMalformed = "URL using bad/illegal format or missing URL";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the scheme that `text` begins with ("http" in "http://x"), or 0 when it begins
// with none: a letter, then letters, digits, "+", "-" or ".", then ":".
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// `path` (beginning with "/") with its "." and ".." segments resolved.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  for (size_t at = 1;;) {
    const size_t slash = path.find('/', at);
    const bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(at, last ? std::string_view::npos : slash - at);
    if (segment == "." || segment == "..") {
      if (segment == ".." && !kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();  // "/a/.." names the folder "/", as "/a/" would
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Host and port of `authority` into `url`; false when it is not "host[:port]" or
// "[ipv6][:port]".
bool ParseAuthority(std::string_view authority, HttpUrl* url) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    url->host = authority.substr(1, close - 1);
    url->ipv6 = true;
    for (char c : url->host) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = authority.find(':');
    url->host = authority.substr(0, colon);
    if (url->host.empty()) return false;
    for (char c : url->host) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (port.empty()) return true;  // "host:" is the default port, as "host" is
  if (port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  url->port = value;
  return true;
}

}  // namespace

std::string HttpUrl::Authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (port != 80) out += ":" + std::to_string(port);
  return out;
}

std::string HttpUrl::Text() const { return "http://" + Authority() + target; }

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  const size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) return Error{std::string(kMalformed)};
  std::string scheme(url.substr(0, scheme_length));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http") return Error{"Protocol \"" + scheme + "\" not supported"};
  std::string_view rest = url.substr(scheme_length + 1);
  if (!rest.starts_with("//")) return Error{std::string(kMalformed)};
  rest.remove_prefix(2);
  const size_t authority_end = rest.find_first_of("/?#");
  HttpUrl out;
  if (!ParseAuthority(rest.substr(0, authority_end), &out)) return Error{std::string(kMalformed)};
  rest = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));

  std::string target = rest.starts_with('/') ? "" : "/";
  for (char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      target += '%';
      target += kDigits[byte >> 4];
      target += kDigits[byte & 15];
    } else if (byte < 0x20 || byte == 0x7f) {
      return Error{std::string(kMalformed)};
    } else {
      target += c;
    }
  }
  const size_t query = target.find('?');
  out.target = RemoveDotSegments(std::string_view(target).substr(0, query));
  if (query != std::string::npos) out.target += target.substr(query);
  return out;
}

Result<HttpUrl> ResolveLocation(const HttpUrl& base, std::string_view location) {
  if (SchemeLength(location) > 0) return ParseHttpUrl(location);
  if (location.starts_with("//")) return ParseHttpUrl("http:" + std::string(location));
  const std::string origin = "http://" + base.Authority();
  if (location.starts_with('/')) return ParseHttpUrl(origin + std::string(location));
  const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (location.starts_with('?'))
    return ParseHttpUrl(origin + std::string(path) + std::string(location));
  if (location.empty() || location.starts_with('#')) return ParseHttpUrl(origin + base.target);
  const std::string_view folder = path.substr(0, path.rfind('/') + 1);
  return ParseHttpUrl(origin + std::string(folder) + std::string(location));
}

bool ParseIpv4(std::string_view host, uint8_t address[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!host.starts_with('.')) return false;
      host.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < host.size() && digits < 4 && IsDigit(host[digits])) {
      value = value * 10 + (host[digits++] - '0');
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address[part] = static_cast<uint8_t>(value);
    host.remove_prefix(digits);
  }
  return host.empty();
}

}  // namespace check
