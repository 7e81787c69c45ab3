// Loopback servers and clients for tests: HTTP servers with fixed and with scripted answers, a
// SOCKS5 proxy that records what it is asked for, and a SOCKS5 client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace toolkit {

// A listening socket on 127.0.0.1 with a port of the system's choosing, whose connections are
// served each on a thread of its own. The destructor wakes every waiting connection (see
// WaitReadable), joins the threads and closes the descriptors. Its descriptors are close-on-exec.
class LoopbackServer {
 public:
  // `serve` gets each accepted connection; the server closes it when `serve` returns.
  explicit LoopbackServer(std::function<void(int fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Waits until `fd` is readable (or closed by the peer); false once the server is stopping.
  bool WaitReadable(int fd) const;
  // Reads exactly `size` bytes; false on end of input, an error or the server stopping.
  bool ReadFull(int fd, void* data, size_t size) const;
  // Reads and discards until the peer closes `fd` or the server stops.
  void WaitClosed(int fd) const;
  // Readable once the server is stopping, for callers that poll descriptors of their own.
  int stop_fd() const { return wake_[0]; }

 private:
  void AcceptLoop();

  std::function<void(int fd)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a byte written to wake_[1] stops every wait
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

enum class Delivery {
  kWhole,   // the whole response
  kStall,   // the headers and the body's first bytes, then nothing more
  kSilent,  // nothing: read the request, never answer
};

// How the HTTP server answers one path.
struct Route {
  Route(std::string path_, int status_, size_t body_size_ = 0, std::string headers_ = "",
        Delivery delivery_ = Delivery::kWhole)
      : path(std::move(path_)),
        status(status_),
        body_size(body_size_),
        headers(std::move(headers_)),
        delivery(delivery_) {}

  std::string path;  // "*": every path that no other route names
  int status;
  size_t body_size;     // bytes of body ('x'), announced with Content-Length
  std::string headers;  // extra header lines, each ending in "\r\n"
  Delivery delivery;
  std::string body;  // when not empty, the body itself in place of `body_size` bytes
};

// An HTTP/1.1 server that keeps a connection open for the next request, unless the request asks
// for its end ("Connection: close", or HTTP/1.0).
class HttpServer {
 public:
  // Paths without a route answer 404 with a short body.
  explicit HttpServer(std::vector<Route> routes);
  // Answers every path with `status` and `body`, or never answers when `status` is 0.
  explicit HttpServer(int status = 204, std::string body = "");
  int port() const { return server_.port(); }
  // The head of every request received, in order of arrival.
  std::vector<std::string> Requests() const;

 private:
  void Serve(int fd);
  bool Answer(int fd, const std::string& head);

  std::vector<Route> routes_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackServer server_;  // last: its threads use the members above
};

// How a ScriptedHttpServer answers one path: `head` at once; then, unless the connection is to end
// there, `tail` after `delay` (or never, when the client leaves or the server stops first), or
// with `trickle` one byte of `tail` after each `delay`.
struct Script {
  Script(std::string head_, std::chrono::milliseconds delay_ = {}, std::string tail_ = "",
         bool close_ = false, bool trickle_ = false)
      : head(std::move(head_)),
        delay(delay_),
        tail(std::move(tail_)),
        close(close_),
        trickle(trickle_) {}

  std::string head;
  std::chrono::milliseconds delay;
  std::string tail;
  bool close;  // close the connection right after `head`
  bool trickle;
};

// An HTTP server that answers with exact bytes, for responses HttpServer does not make: late,
// cut short, malformed. A path without a script gets its connection closed. Keeps a connection
// open for the next request.
class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::map<std::string, Script> scripts);
  int port() const { return server_.port(); }
  // The paths asked for, in order of arrival.
  std::vector<std::string> Paths() const;

 private:
  void Serve(int fd);
  // Waits up to `delay` for the client to send or close; true if it did, or the server stops.
  bool ClientMoves(int fd, std::chrono::milliseconds delay) const;

  std::map<std::string, Script> scripts_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  LoopbackServer server_;
};

enum class ProxyMode {
  kRelay,   // a SOCKS5 proxy to the target port
  kDrop,    // close every connection as soon as it is accepted
  kSilent,  // accept, then never answer
};

// What one client connection asked the proxy for.
struct ProxyRequest {
  std::vector<uint8_t> methods;  // authentication methods offered
  int address_type = 0;          // 1 IPv4, 3 domain name, 4 IPv6; 0 if no request came
  std::string host;              // the name, or the IPv4 address in dotted form
  int port = 0;
  // Whether the client's end of the connection was close-on-exec; empty when that socket is not
  // one of this process's descriptors.
  std::optional<bool> client_cloexec;
};

// A SOCKS5 proxy without authentication that connects every CONNECT request, whatever its
// address, to 127.0.0.1:`target_port`.
class SocksServer {
 public:
  explicit SocksServer(int target_port, ProxyMode mode = ProxyMode::kRelay);
  int port() const { return server_.port(); }
  std::vector<ProxyRequest> Requests() const;

 private:
  void Serve(int fd);
  bool Handshake(int fd, ProxyRequest* request);
  void Relay(int client, int upstream);
  void Record(ProxyRequest request);

  int target_port_;
  ProxyMode mode_;
  mutable std::mutex mutex_;
  std::vector<ProxyRequest> requests_;
  LoopbackServer server_;
};

// A SOCKS5 proxy that answers with exact bytes, for answers SocksServer does not give: `choice` to
// the greeting; when that is "\x05\x00" and a request follows, `reply` to the request. Then it
// closes the connection when `close` is set, or waits for the client to close it.
class ScriptedSocksServer {
 public:
  ScriptedSocksServer(std::string choice, std::string reply, bool close = false);
  int port() const { return server_.port(); }

 private:
  void Serve(int fd);

  std::string choice_;
  std::string reply_;
  bool close_;
  LoopbackServer server_;
};

// A port on 127.0.0.1 where connecting is refused: bound, so nobody else takes it, but not
// listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Sends `request` to <host>:<port> through the SOCKS5 proxy on 127.0.0.1:`proxy_port` (no
// authentication, CONNECT by name: the proxy resolves `host`) and returns the response, read up to
// the end of the body its head announces. Errors name the step that failed.
Result<std::string> SocksFetch(int64_t proxy_port, const std::string& host, int port,
                               const std::string& request);
// GET http://<host><path> through the SOCKS5 proxy, with "Connection: close".
Result<std::string> SocksGet(int64_t proxy_port, const std::string& host, const std::string& path);

// Whether a TCP connect to 127.0.0.1:`port` succeeds.
bool Connects(int64_t port);

}  // namespace toolkit
