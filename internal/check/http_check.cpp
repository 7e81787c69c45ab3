#include "internal/check/http_check.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/check/http_url.h"
#include "internal/platform/tcp.h"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;
using platform::TcpResult;
using platform::TcpStatus;

// The bytes of response heads one connection may bring, interim responses included; libcurl's
// bound. A head is kept whole until it ends, so this is also the most a check holds.
constexpr size_t kMaxHeadBytes = size_t{300} * 1024;
constexpr int kMaxRedirects = 10;
// What one receive asks for.
constexpr size_t kReceiveSize = size_t{16} * 1024;

// The clock of one check: when it began, and when it must end.
struct Transfer {
  Clock::time_point start;
  platform::Deadline deadline;

  std::string Elapsed() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::to_string(ms.count());
  }
};

// One connection through the proxy and the bytes received on it that are not yet used.
struct Link {
  explicit Link(const Transfer& transfer_) : transfer(transfer_) {}

  const Transfer& transfer;
  platform::TcpConnection tcp;
  std::string in;
  bool tunnelled = false;  // the proxy connected: what follows is the request's part

  // The error of a step that ended in time-out, failure or (before the tunnel) the end of input.
  Error Failure(const TcpResult& result, std::string_view step) const {
    if (result.status == TcpStatus::kTimedOut) {
      if (!tunnelled) {
        return Error{"Connection timed out after " + transfer.Elapsed() + " milliseconds"};
      }
      return Error{"Operation timed out after " + transfer.Elapsed() +
                   " milliseconds with 0 bytes received"};
    }
    if (result.status == TcpStatus::kClosed) return Error{"connection to proxy closed"};
    return Error{std::string(step) + " failure: " + result.reason};
  }

  Result<void> Send(std::string_view data) {
    TcpResult sent = tcp.Send(data, transfer.deadline);
    if (!sent) return Failure(sent, "Send");
    return {};
  }

  // Receives what has come, at least one byte, after what `in` holds.
  TcpResult ReceiveMore() {
    const size_t held = in.size();
    in.resize(held + kReceiveSize);
    TcpResult got = tcp.Receive(in.data() + held, kReceiveSize, transfer.deadline);
    in.resize(held + got.bytes);
    return got;
  }

  // Receives until `in` holds at least `size` bytes.
  Result<void> Need(size_t size) {
    while (in.size() < size) {
      TcpResult got = ReceiveMore();
      if (!got) return Failure(got, "Recv");
    }
    return {};
  }

  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(in[at]); }
};

// What the proxy's reply codes mean (RFC 1928).
const char* SocksReplyMeaning(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned";
  }
}

// The CONNECT request for `url`'s host and port: by name, or by address when it is an IPv4 one.
// An IPv6 address goes as a name too: the proxy parses it.
Result<std::string> ConnectRequest(const HttpUrl& url) {
  std::string request("\x05\x01\x00", 3);
  uint8_t ipv4[4];
  if (!url.ipv6 && ParseIpv4(url.host, ipv4)) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(ipv4), 4);
  } else {
    if (url.host.size() > 255) {
      return Error{"SOCKS5: host name too long for the proxy (" + std::to_string(url.host.size()) +
                   " bytes, at most 255)"};
    }
    request += '\x03';
    request += static_cast<char>(url.host.size());
    request += url.host;
  }
  request += static_cast<char>(url.port >> 8);
  request += static_cast<char>(url.port & 0xff);
  return request;
}

// Connects to the proxy and has it connect to `url`'s host; the bytes that come after its reply
// stay in `link->in`.
Result<void> OpenTunnel(int64_t proxy_port, const HttpUrl& url, Link* link) {
  Result<std::string> request = ConnectRequest(url);
  if (!request) return request.error();
  TcpResult connected = link->tcp.Connect(proxy_port, link->transfer.deadline);
  if (connected.status == TcpStatus::kNoSocket) return Error{"socket: " + connected.reason};
  if (connected.status == TcpStatus::kFailed) {
    return Error{"Failed to connect to 127.0.0.1 port " + std::to_string(proxy_port) + " after " +
                 link->transfer.Elapsed() + " ms: " + connected.reason};
  }
  if (!connected) return link->Failure(connected, "Connect");

  if (Result<void> sent = link->Send(std::string_view("\x05\x01\x00", 3)); !sent) return sent;
  if (Result<void> got = link->Need(2); !got) return got;
  if (link->Byte(0) != 5) return Error{"Received invalid version in initial SOCKS5 response."};
  if (link->Byte(1) == 0xff) return Error{"No authentication method was acceptable."};
  if (link->Byte(1) != 0) {
    return Error{"SOCKS5 proxy chose an authentication method that was not offered (" +
                 std::to_string(link->Byte(1)) + ")"};
  }
  link->in.erase(0, 2);

  if (Result<void> sent = link->Send(*request); !sent) return sent;
  if (Result<void> got = link->Need(4); !got) return got;
  if (link->Byte(0) != 5) return Error{"SOCKS5 reply has wrong version, version should be 5."};
  if (const uint8_t code = link->Byte(1); code != 0) {
    return Error{"Can't complete SOCKS5 connection to " + url.host + ". (" + std::to_string(code) +
                 ": " + SocksReplyMeaning(code) + ")"};
  }
  size_t size = 0;  // of the reply: its head, the bound address and port
  switch (link->Byte(3)) {
    case 1:
      size = 4 + 4 + 2;
      break;
    case 4:
      size = 4 + 16 + 2;
      break;
    case 3:
      if (Result<void> got = link->Need(5); !got) return got;
      size = 4 + 1 + link->Byte(4) + 2;
      break;
    default:
      return Error{"SOCKS5 reply has wrong address type."};
  }
  if (Result<void> got = link->Need(size); !got) return got;
  link->in.erase(0, size);
  link->tunnelled = true;
  return {};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The end of the first head in `in` (past its empty line), looking from `*scanned` on, where an
// earlier look stopped; npos when the head has not ended, `*scanned` then set to go on from.
// Lines end in LF or CRLF.
size_t HeadEnd(std::string_view in, size_t* scanned) {
  for (size_t at = *scanned; (at = in.find('\n', at)) != std::string_view::npos; ++at) {
    if ((at >= 1 && in[at - 1] == '\n') || (at >= 2 && in[at - 1] == '\r' && in[at - 2] == '\n')) {
      return at + 1;
    }
  }
  *scanned = in.size();
  return std::string_view::npos;
}

struct Head {
  long status = 0;
  std::optional<std::string> location;  // the first Location header with a value
};

// The status line "HTTP/<version> <3 digits>[ <reason>]" and the header lines of one head.
Result<Head> ParseHead(std::string_view head) {
  if (head.find('\0') != std::string_view::npos) return Error{"Nul byte in header"};
  std::string_view line = TrimBlanks(head.substr(0, head.find('\n')));
  line.remove_prefix(5);  // "HTTP/", which the caller has seen
  const std::string_view version = line.substr(0, line.find(' '));
  const bool syntax = (version.size() == 1 || (version.size() == 3 && version[1] == '.')) &&
                      version[0] >= '0' && version[0] <= '9' &&
                      (version.size() == 1 || (version[2] >= '0' && version[2] <= '9'));
  if (!syntax) return Error{"Unsupported HTTP version in response"};
  const bool known = version == "1.0" || version == "1.1" || version == "2" || version == "2.0" ||
                     version == "3" || version == "3.0";
  if (!known) return Error{"Unsupported HTTP version (" + std::string(version) + ") in response"};
  std::string_view code = line.substr(version.size());
  code.remove_prefix(std::min(code.find_first_not_of(' '), code.size()));
  const bool three_digits =
      code.size() >= 3 &&
      std::all_of(code.begin(), code.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
      (code.size() == 3 || code[3] == ' ' || code[3] == '\t');
  Head out;
  if (three_digits) out.status = std::stol(std::string(code.substr(0, 3)));
  if (out.status < 100) return Error{"Unsupported response code in HTTP response"};

  for (size_t at = head.find('\n') + 1; at < head.size();) {
    const size_t end = head.find('\n', at);
    std::string_view header = head.substr(at, end - at);
    at = end + 1;
    const size_t colon = header.find(':');
    if (out.location || colon == std::string_view::npos) continue;
    if (!EqualsIgnoringCase(header.substr(0, colon), "location")) continue;
    std::string_view value = TrimBlanks(header.substr(colon + 1));
    if (!value.empty()) out.location = std::string(value);
  }
  return out;
}

// Whether `in` can be the start of a status line: "HTTP/", in any case, as far as it goes.
bool StartsLikeHttp(std::string_view in) {
  constexpr std::string_view kPrefix = "http/";
  const size_t size = std::min(in.size(), kPrefix.size());
  return EqualsIgnoringCase(in.substr(0, size), kPrefix.substr(0, size));
}

// Sends the request for `url` and reads up to the end of the head of the first response that
// is not interim (1xx); `*end` is when that head was in.
Result<Head> Exchange(const HttpUrl& url, Link* link, Clock::time_point* end) {
  const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.Authority() +
                              "\r\nConnection: close\r\n\r\n";
  if (Result<void> sent = link->Send(request); !sent) return sent.error();
  size_t used = 0;     // bytes of interim heads, gone from `in`
  size_t scanned = 0;  // of `in`, for HeadEnd
  for (;;) {
    if (!StartsLikeHttp(link->in)) return Error{"Received HTTP/0.9 when not allowed"};
    const size_t head_end = HeadEnd(link->in, &scanned);
    const size_t head_size = head_end == std::string::npos ? link->in.size() : head_end;
    if (used + head_size > kMaxHeadBytes) {
      return Error{"Too large response headers: " + std::to_string(used + head_size) + " > " +
                   std::to_string(kMaxHeadBytes)};
    }
    if (head_end != std::string::npos) {
      *end = Clock::now();
      Result<Head> head = ParseHead(std::string_view(link->in).substr(0, head_end));
      if (!head || head->status >= 200) return head;
      link->in.erase(0, head_end);
      used += head_end;
      scanned = 0;
      continue;
    }
    TcpResult got = link->ReceiveMore();
    if (got.status == TcpStatus::kClosed) {
      if (used + link->in.size() == 0) return Error{"Empty reply from server"};
      return Error{"Response headers cut short: the connection closed after " +
                   std::to_string(used + link->in.size()) + " bytes of them"};
    }
    if (!got) return link->Failure(got, "Recv");
  }
}

}  // namespace

Result<Response> Get(std::string_view url_text, int64_t proxy_port,
                     std::chrono::milliseconds limit) {
  const std::string prefix = "Get \"" + std::string(url_text) + "\": ";
  if (proxy_port < 1 || proxy_port > 65535) {
    return Error{prefix + "invalid proxy port " + std::to_string(proxy_port)};
  }
  Result<HttpUrl> url = ParseHttpUrl(url_text);
  if (!url) return Wrap(prefix, url.error());
  platform::PrepareTcp();
  const Clock::time_point start = Clock::now();
  const Transfer transfer{start, start + std::max(limit, std::chrono::milliseconds(1))};
  for (int redirects = 0;; ++redirects) {
    Link link(transfer);
    if (Result<void> tunnel = OpenTunnel(proxy_port, *url, &link); !tunnel) {
      return Wrap(prefix, tunnel.error());
    }
    Clock::time_point end;
    Result<Head> head = Exchange(*url, &link, &end);
    if (!head) return Wrap(prefix, head.error());
    if (head->status < 300 || head->status >= 400 || !head->location) {
      return Response{head->status,
                      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()};
    }
    if (redirects == kMaxRedirects) {
      return Error{prefix + "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
    }
    Result<HttpUrl> next = ResolveLocation(*url, *head->location);
    if (!next) {
      return Error{prefix + "Redirect to \"" + *head->location + "\": " + next.error().text};
    }
    *url = std::move(*next);
  }
}

}  // namespace check
