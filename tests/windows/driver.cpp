#include "tests/windows/driver.h"

#include <winsock2.h>

#include <fstream>
#include <random>
#include <sstream>

#include "internal/messaging/native.h"
#include "internal/messaging/record.h"
#include "internal/platform/sys.h"
#include "internal/platform/wait.h"
#include "tests/toolkit/programs.h"

namespace windows_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ScratchDir::ScratchDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("wexo-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Host::Host(std::vector<std::string> extra_args) {
  Result<platform::Pipe> in = platform::OpenPipe();
  Result<platform::Pipe> out = platform::OpenPipe();
  if (!in || !out) {
    ADD_FAILURE() << "pipe";
    return;
  }
  platform::SpawnOptions o;
  o.path = toolkit::HostPath();
  o.argv = {o.path, "chrome-extension://knldjmfmopnpolahpmmgbagdohdnhkik/", "--parent-window=0"};
  o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
  o.stdin_stream = platform::ChildStream::Descriptor(in->read.get());
  o.stdout_stream = platform::ChildStream::Descriptor(out->write.get());
  Result<platform::Child> child = platform::Child::Start(o);
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return;
  }
  child_ = std::move(*child);
  in_ = std::move(in->write);
  out_ = std::move(out->read);
}

void Host::Send(std::string_view bytes) { ASSERT_EQ(platform::WriteAll(in_.get(), bytes), 0); }

std::optional<std::string> Host::ReadFrame(milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  char header[4];
  if (!ReadExact(header, 4, deadline)) return std::nullopt;
  std::string body(messaging::DecodeFixed32(header), '\0');
  if (!ReadExact(body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

std::optional<int> Host::Wait(milliseconds bound) {
  int status = 0;
  if (!child_.WaitUntil(Clock::now() + bound, &status)) return std::nullopt;
  return status;
}

bool Host::ReadExact(char* dst, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    platform::WaitItem item{out_.get(), platform::kReadable};
    if (platform::WaitFor(&item, 1, platform::MillisLeft(deadline)) <= 0) return false;
    const platform::ByteCount got = platform::ReadOnce(out_.get(), dst, n);
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

LoopbackSite::LoopbackSite(int status) : status_(status) {
  listener_.reset(platform::SocketCloexec(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener_.valid()) {
    ADD_FAILURE() << "socket";
    return;
  }
  const SOCKET s = static_cast<SOCKET>(listener_.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "bind or listen: " << ::WSAGetLastError();
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackSite::~LoopbackSite() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LoopbackSite::Serve() {
  const SOCKET s = static_cast<SOCKET>(listener_.get());
  while (!stop_) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 50) <= 0) continue;
    platform::Fd conn(platform::AcceptCloexec(listener_.get()));
    if (!conn.valid()) continue;
    const SOCKET c = static_cast<SOCKET>(conn.get());
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    if (status_ == 0) {
      held_.push_back(std::move(conn));
      continue;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
  }
}

std::string WindowsHostTest::DiagnosticLog() const {
  std::ifstream f(temp_ / "wexo_host_debug.log", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace windows_e2e
