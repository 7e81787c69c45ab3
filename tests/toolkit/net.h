// Loopback servers and clients for tests.
#pragma once

#include <optional>
#include <string>

namespace toolkit {

// A plain HTTP server on 127.0.0.1 that answers every request with `status` and `body`, or never
// answers when `status` is 0. Runs on its own thread until destroyed.
class HttpServer {
 public:
  explicit HttpServer(int status = 204, std::string body = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  int port() const { return port_; }
  int requests() const;

 private:
  void Serve();
  int listen_fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  struct State;
  State* state_;
};

// GET http://<host><path> through the SOCKS5 proxy on 127.0.0.1:`proxy_port`, the proxy
// resolving `host`. The whole response, or nullopt when the proxy cannot be reached or fails.
std::optional<std::string> SocksGet(int proxy_port, const std::string& host,
                                    const std::string& path);

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(int port);

}  // namespace toolkit
