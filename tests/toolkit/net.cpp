#include "tests/toolkit/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/sys.h"

namespace toolkit {

struct HttpServer::State {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<int> held;  // connections kept open by a server that never answers
};

HttpServer::HttpServer(int status, std::string body)
    : status_(status), body_(std::move(body)), state_(new State) {
  listen_fd_ = sys::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  state_->thread = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  state_->stop = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  state_->thread.join();
  ::close(listen_fd_);
  for (int fd : state_->held) ::close(fd);
  delete state_;
}

int HttpServer::requests() const { return state_->requests.load(); }

void HttpServer::Serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (state_->stop) return;
    if (r <= 0) continue;
    int c = sys::AcceptCloexec(listen_fd_);
    if (c < 0) continue;
    // Read the request head; a test client sends nothing after it.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ++state_->requests;
    if (status_ == 0) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->held.push_back(c);
      continue;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                        " X\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(c, reply.data(), reply.size());
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

namespace {

int ConnectLoopback(int port) {
  int fd = sys::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool Exchange(int fd, const std::string& out, size_t want, std::string* in) {
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  in->resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, in->data() + got, want - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Listening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> SocksGet(int proxy_port, const std::string& host,
                                    const std::string& path) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return std::nullopt;
  std::string in;
  bool ok = Exchange(fd, std::string("\x05\x01\x00", 3), 2, &in) &&
            in == std::string("\x05\x00", 2) &&
            Exchange(fd,
                     std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                         std::string("\x00\x50", 2),
                     10, &in) &&
            in[1] == '\x00';
  if (!ok) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return response;
}

}  // namespace toolkit
