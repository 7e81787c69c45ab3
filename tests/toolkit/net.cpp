#include "tests/toolkit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "internal/platform/sys.h"

namespace toolkit {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

// A closed peer must fail the send, not raise SIGPIPE in the test process.
void NoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, std::string_view data) { return SendAll(fd, data.data(), data.size()); }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The client of the accepted connection `fd` may live in this very process; if so, whether its
// socket is close-on-exec.
std::optional<bool> ClientCloexec(int fd) {
  sockaddr_in server{}, client{};
  socklen_t size = sizeof server;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&server), &size) < 0) return std::nullopt;
  size = sizeof client;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&client), &size) < 0) return std::nullopt;
  long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int other = 0; other < max_fd; ++other) {
    sockaddr_in local{}, peer{};
    size = sizeof local;
    if (getsockname(other, reinterpret_cast<sockaddr*>(&local), &size) < 0) continue;
    size = sizeof peer;
    if (getpeername(other, reinterpret_cast<sockaddr*>(&peer), &size) < 0) continue;
    if (SameAddress(local, client) && SameAddress(peer, server)) {
      return (fcntl(other, F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  return std::nullopt;
}

// Whether the client ends the connection after this request: HTTP/1.0, or "Connection: close".
bool LastRequest(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head.substr(0, head.find("\r\n")).ends_with(" http/1.0") ||
         head.find("\r\nconnection: close\r\n") != std::string::npos;
}

// The route for every path: `status` and `body`, or no answer at all when `status` is 0.
Route EveryPath(int status, std::string body) {
  Route route("*", status, 0, "", status == 0 ? Delivery::kSilent : Delivery::kWhole);
  route.body = std::move(body);
  return route;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listen_fd_ = platform::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || platform::PipeCloexec(wake_) < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) < 0 ||
      listen(listen_fd_, 128) < 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  char byte = 0;
  platform::WriteRetry(wake_[1], &byte, 1);
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  platform::Close(listen_fd_);
  platform::Close(wake_[0]);
  platform::Close(wake_[1]);
}

bool LoopbackServer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

void LoopbackServer::WaitClosed(int fd) const {
  char buffer[4096];
  while (WaitReadable(fd) && platform::ReadRetry(fd, buffer, sizeof buffer) > 0) {
  }
}

bool LoopbackServer::ReadFull(int fd, void* data, size_t size) const {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (!WaitReadable(fd)) return false;
    ssize_t n = platform::ReadRetry(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void LoopbackServer::AcceptLoop() {
  while (WaitReadable(listen_fd_)) {
    int fd = platform::AcceptCloexec(listen_fd_);
    if (fd < 0) continue;
    NoSigpipe(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve_(fd);
      platform::Close(fd);
    });
  }
}

HttpServer::HttpServer(std::vector<Route> routes)
    : routes_(std::move(routes)), server_([this](int fd) { Serve(fd); }) {}

HttpServer::HttpServer(int status, std::string body)
    : HttpServer({EveryPath(status, std::move(body))}) {}

std::vector<std::string> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      if (!Answer(fd, head)) return;
      continue;
    }
    if (!server_.WaitReadable(fd)) return;
    ssize_t n = platform::ReadRetry(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Answers one request; false when the connection is done.
bool HttpServer::Answer(int fd, const std::string& head) {
  size_t start = head.find(' ') + 1;
  std::string path = head.substr(start, head.find(' ', start) - start);
  auto named = [&](const std::string& p) {
    return std::find_if(routes_.begin(), routes_.end(),
                        [&](const Route& r) { return r.path == p; });
  };
  auto route = named(path);
  if (route == routes_.end()) route = named("*");
  Route answer = route != routes_.end() ? *route : Route(path, 404, 9);
  if (answer.delivery == Delivery::kSilent) {
    server_.WaitClosed(fd);
    return false;
  }
  const bool last = LastRequest(head);
  const size_t body_size = answer.body.empty() ? answer.body_size : answer.body.size();
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  if (answer.status != 204) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (last) out += "Connection: close\r\n";
  out += answer.headers + "\r\n";
  if (!SendAll(fd, out)) return false;
  std::string body = answer.body;
  if (body.empty()) body.assign(std::min<size_t>(body_size, 64 * 1024), 'x');
  for (size_t left = body_size; left > 0;) {
    size_t n = std::min(left, body.size());
    if (!SendAll(fd, body.data(), n)) return false;
    left -= n;
    if (answer.delivery == Delivery::kStall) {
      server_.WaitClosed(fd);
      return false;
    }
  }
  return !last;
}

ScriptedHttpServer::ScriptedHttpServer(std::map<std::string, Script> scripts)
    : scripts_(std::move(scripts)), server_([this](int fd) { Serve(fd); }) {}

std::vector<std::string> ScriptedHttpServer::Paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

void ScriptedHttpServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (!server_.WaitReadable(fd)) return;
      ssize_t n = platform::ReadRetry(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    size_t start = buffer.find(' ') + 1;
    std::string path = buffer.substr(start, buffer.find(' ', start) - start);
    buffer.erase(0, end + 4);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(path);
    }
    auto script = scripts_.find(path);
    if (script == scripts_.end() || !SendAll(fd, script->second.head) || script->second.close) {
      return;
    }
    if (script->second.trickle) {
      for (char byte : script->second.tail) {
        if (ClientMoves(fd, script->second.delay) || !SendAll(fd, &byte, 1)) return;
      }
      continue;
    }
    if (script->second.delay.count() > 0 && ClientMoves(fd, script->second.delay)) return;
    if (!SendAll(fd, script->second.tail)) return;
  }
}

bool ScriptedHttpServer::ClientMoves(int fd, std::chrono::milliseconds delay) const {
  auto until = std::chrono::steady_clock::now() + delay;
  pollfd fds[2] = {{fd, POLLIN, 0}, {server_.stop_fd(), POLLIN, 0}};
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int n = poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

SocksServer::SocksServer(int target_port, ProxyMode mode)
    : target_port_(target_port), mode_(mode), server_([this](int fd) { Serve(fd); }) {}

std::vector<ProxyRequest> SocksServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void SocksServer::Record(ProxyRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

void SocksServer::Serve(int fd) {
  ProxyRequest request;
  request.client_cloexec = ClientCloexec(fd);
  if (mode_ == ProxyMode::kDrop) return Record(std::move(request));
  if (mode_ == ProxyMode::kSilent) {
    server_.WaitClosed(fd);
    return Record(std::move(request));
  }
  bool ok = Handshake(fd, &request);
  Record(request);
  if (!ok) return;
  int upstream = platform::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target = Loopback(target_port_);
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    const uint8_t refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    SendAll(fd, refused, sizeof refused);
  } else {
    NoSigpipe(upstream);
    const uint8_t success[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (SendAll(fd, success, sizeof success)) Relay(fd, upstream);
  }
  if (upstream >= 0) platform::Close(upstream);
}

namespace {

// Reads a SOCKS5 greeting: the version and the methods offered. False if the client went away or
// spoke another version.
bool ReadGreeting(const LoopbackServer& server, int fd, ProxyRequest* request) {
  uint8_t head[2];
  if (!server.ReadFull(fd, head, 2) || head[0] != 5) return false;
  request->methods.resize(head[1]);
  return server.ReadFull(fd, request->methods.data(), head[1]);
}

// Reads a SOCKS5 request, whatever its command; `*command` is that. False if the client went away
// or sent no request of version 5.
bool ReadRequest(const LoopbackServer& server, int fd, ProxyRequest* request, uint8_t* command) {
  uint8_t head[4];
  if (!server.ReadFull(fd, head, 4) || head[0] != 5) return false;
  *command = head[1];
  request->address_type = head[3];
  uint8_t address[256];
  size_t size = 0;
  if (head[3] == 1) {
    size = 4;
  } else if (head[3] == 3) {
    if (!server.ReadFull(fd, address, 1)) return false;
    size = address[0];
  } else if (head[3] == 4) {
    size = 16;
  }
  uint8_t port[2];
  if (size == 0 || !server.ReadFull(fd, address, size) || !server.ReadFull(fd, port, 2)) {
    return false;
  }
  if (head[3] == 1) {
    char text[INET_ADDRSTRLEN];
    request->host = inet_ntop(AF_INET, address, text, sizeof text);
  } else if (head[3] == 3) {
    request->host.assign(reinterpret_cast<char*>(address), size);
  }
  request->port = port[0] << 8 | port[1];
  return true;
}

}  // namespace

// Reads the greeting and the request, answering the greeting. False if the client went away or
// asked for something this proxy does not do (it has been told so).
bool SocksServer::Handshake(int fd, ProxyRequest* request) {
  if (!ReadGreeting(server_, fd, request)) return false;
  bool no_auth = std::count(request->methods.begin(), request->methods.end(), 0) > 0;
  const uint8_t choice[] = {5, static_cast<uint8_t>(no_auth ? 0 : 0xff)};
  if (!SendAll(fd, choice, sizeof choice) || !no_auth) return false;
  uint8_t command = 0;
  if (!ReadRequest(server_, fd, request, &command)) return false;
  if (command != 1) {  // only CONNECT
    const uint8_t unsupported[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    SendAll(fd, unsupported, sizeof unsupported);
    return false;
  }
  return true;
}

// Copies bytes both ways until either side closes or the server stops.
void SocksServer::Relay(int client, int upstream) {
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {server_.stop_fd(), POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = platform::ReadRetry(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(got))) return;
    }
  }
}

ScriptedSocksServer::ScriptedSocksServer(std::string choice, std::string reply, bool close)
    : choice_(std::move(choice)),
      reply_(std::move(reply)),
      close_(close),
      server_([this](int fd) { Serve(fd); }) {}

void ScriptedSocksServer::Serve(int fd) {
  ProxyRequest request;
  uint8_t command = 0;
  if (!ReadGreeting(server_, fd, &request) || !SendAll(fd, choice_)) return;
  if (choice_ == std::string_view("\x05\x00", 2)) {
    if (!ReadRequest(server_, fd, &request, &command) || !SendAll(fd, reply_)) return;
  }
  if (!close_) server_.WaitClosed(fd);
}

RefusingPort::RefusingPort() : fd_(platform::SocketCloexec(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) < 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    throw std::runtime_error(std::string("refusing port: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { platform::Close(fd_); }

namespace {

// A connected socket to 127.0.0.1:`port` whose reads give up after 10 s, or -1.
int ConnectLoopback(int64_t port) {
  int fd = platform::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(static_cast<int>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) platform::Close(fd);
    return -1;
  }
  NoSigpipe(fd);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool RecvExactly(int fd, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = platform::ReadRetry(fd, out->data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Whether `response` holds a whole HTTP response: its head, and as much body as the head
// announces. A response without Content-Length ends with the connection (204 has no body).
bool WholeResponse(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = response.substr(0, end + 2);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (head.rfind("http/1.1 204 ", 0) == 0 || head.rfind("http/1.0 204 ", 0) == 0) return true;
  size_t at = head.find("\r\ncontent-length: ");
  if (at == std::string::npos) return false;
  size_t length = std::stoul(head.substr(at + 18));
  return response.size() - (end + 4) >= length;
}

}  // namespace

bool Connects(int64_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  platform::Close(fd);
  return true;
}

Result<std::string> SocksFetch(int64_t proxy_port, const std::string& host, int port,
                               const std::string& request) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return Error{"connect to the proxy: " + std::string(std::strerror(errno))};
  auto fail = [fd](const std::string& what) {
    platform::Close(fd);
    return Error{what};
  };
  std::string reply;
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || !RecvExactly(fd, 2, &reply) ||
      reply != std::string("\x05\x00", 2)) {
    return fail("greeting");
  }
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(host.size());
  connect += host;
  connect += static_cast<char>(port >> 8);
  connect += static_cast<char>(port & 0xff);
  if (!SendAll(fd, connect) || !RecvExactly(fd, 4, &reply) || reply[1] != 0) {
    return fail("connect request");
  }
  size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    if (!RecvExactly(fd, 1, &reply)) return fail("bound address");
    rest = static_cast<unsigned char>(reply[0]);
  }
  if (!RecvExactly(fd, rest + 2, &reply)) return fail("bound address");
  if (!SendAll(fd, request)) return fail("request");
  // Up to the end of the response, not of the connection: the proxy may hold that open for a
  // while after the server has closed its side.
  std::string response;
  char buffer[4096];
  for (ssize_t n;
       !WholeResponse(response) && (n = platform::ReadRetry(fd, buffer, sizeof buffer)) > 0;) {
    response.append(buffer, static_cast<size_t>(n));
  }
  platform::Close(fd);
  return response;
}

Result<std::string> SocksGet(int64_t proxy_port, const std::string& host, const std::string& path) {
  return SocksFetch(proxy_port, host, 80,
                    "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

}  // namespace toolkit
