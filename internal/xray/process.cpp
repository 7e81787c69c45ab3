#include "internal/xray/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/xray/listener_owner.h"

namespace xray {
namespace {

// A TCP socket that is close-on-exec, and non-blocking if asked. Holds none, with errno set,
// when either step fails.
platform::Fd OpenTcpSocket(int family, bool nonblocking) {
  platform::Fd fd(platform::SocketCloexec(family, SOCK_STREAM, 0));
  if (fd.valid() && nonblocking &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// Whether a TCP connect to 127.0.0.1:port completes within wait_ms. An error when there is no
// socket to try with: that is no answer about the core.
Result<bool> Accepts(int64_t port, int wait_ms) {
  const platform::Fd fd = OpenTcpSocket(AF_INET, true);
  if (!fd.valid()) return platform::SysError("socket", "127.0.0.1:" + std::to_string(port), errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    // An interrupted poll only counts as "not yet": the caller asks again a moment later.
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

Readiness PortTaken(int64_t port, bool ended) {
  return {Readiness::Kind::kPortTaken,
          Error{"port " + std::to_string(port) + " is in use by another program"}, ended};
}

Readiness Failed(Error error, bool ended) {
  return {Readiness::Kind::kFailed, std::move(error), ended};
}

}  // namespace

Result<int64_t> getFreePort() {
  // The loopback address itself, not a lookup of "localhost": the cores and the check reach
  // the port at 127.0.0.1, and a resolver call costs time and leaves per-thread state behind.
  constexpr const char* kWhere = "127.0.0.1:0";
  const platform::Fd fd = OpenTcpSocket(AF_INET, false);
  if (!fd.valid()) return platform::SysError("socket", kWhere, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) < 0) {
    return platform::SysError("bind", kWhere, errno);
  }
  if (::listen(fd.get(), 1) < 0) return platform::SysError("listen", kWhere, errno);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
    return platform::SysError("getsockname", kWhere, errno);
  }
  return int64_t{ntohs(addr.sin_port)};
}

Result<platform::ProcessId> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                  int output_fd) {
  platform::SpawnOptions options;
  options.path = path;
  options.argv = argv;
  if (output_fd >= 0) {
    options.stdout_stream = platform::ChildStream::Descriptor(output_fd);
    options.stderr_stream = platform::ChildStream::Descriptor(output_fd);
  }
  // Whatever the core starts goes with it when its group is killed.
  options.new_process_group = true;
  return platform::Spawn(options);
}

void KillGroup(platform::ProcessId pid) {
  // The group is the core's own, and its id stays taken until the core is reaped.
  if (pid > 1) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void KillAndReap(platform::ProcessId pid) {
  KillGroup(pid);
  int status;
  platform::WaitPidRetry(pid, &status, 0);
  // The rest of the group (the real core behind a wrapper script) is not this host's to reap:
  // wait a moment for it to die, so that its port is free when the caller goes on. A member
  // that ended stays visible until its new parent reaps it, hence the bound.
  constexpr auto kGroupBound = std::chrono::milliseconds(500);
  const auto deadline = std::chrono::steady_clock::now() + kGroupBound;
  while (pid > 1 && ::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<Error> ReapIfExited(platform::ProcessId pid) {
  int status = 0;
  platform::ProcessId r = platform::WaitPidRetry(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return platform::SysError("waitpid", "", errno);
  if (WIFSIGNALED(status)) {
    return Error{"core killed by signal " + std::to_string(WTERMSIG(status))};
  }
  return Error{"core exited with status " + std::to_string(WEXITSTATUS(status))};
}

Readiness WaitReady(int64_t port, platform::ProcessId pid, const ReadyWait& wait) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (;;) {
    const Clock::time_point next = Clock::now() + kStep;
    if (std::optional<Error> end = wait.exited()) {
      // A core that cannot bind its port exits; a listener there then is a stranger's.
      Result<bool> held = Accepts(port, static_cast<int>(kStep.count()));
      if (held && *held) return PortTaken(port, true);
      return Failed(*end, true);
    }
    if (wait.stop) {
      if (std::optional<Error> why = wait.stop()) {
        return {Readiness::Kind::kStopped, std::move(*why), false};
      }
    }
    Result<bool> accepted = Accepts(port, static_cast<int>(kStep.count()));
    if (!accepted) return Failed(accepted.error(), false);
    if (*accepted) {
      // Only now, as this reads /proc on Linux: the connect alone cannot tell whose it is.
      Result<Listener> who = ListenerOn(port, pid);
      if (!who) return Failed(who.error(), false);
      if (*who == Listener::kChild) return {};
      return PortTaken(port, false);
    }
    if (Clock::now() >= wait.deadline) {
      Readiness late;
      late.timed_out = true;
      return late;
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace xray
