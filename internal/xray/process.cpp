#include "internal/xray/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/sys.h"

extern char** environ;

namespace xray {
namespace {

// A TCP socket that is close-on-exec, and non-blocking if asked. Holds none, with errno set,
// when either step fails.
sys::Fd OpenTcpSocket(int family, bool nonblocking) {
  sys::Fd fd(sys::SocketCloexec(family, SOCK_STREAM, 0));
  if (fd.valid() && nonblocking &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// Leaves the child only the descriptors that the file actions set up, also those the host holds
// without close-on-exec (a browser may hand it more than the three standard ones).
int CloseOtherDescriptors(posix_spawn_file_actions_t* actions, short* flags) {
#if defined(__APPLE__)
  (void)actions;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

// The child's standard streams. Output first, so that an output_fd that happens to be 0 is
// duplicated before descriptor 0 is replaced.
int AddStreamActions(posix_spawn_file_actions_t* actions, int output_fd) {
  int err;
  if (output_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(actions, output_fd, 1);
    if (err == 0) err = posix_spawn_file_actions_adddup2(actions, output_fd, 2);
  } else {
    err = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0) err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  return err;
}

// Every signal at its default action, whatever the host ignores or handles, and none blocked.
int SetSignalAttributes(posix_spawnattr_t* attr, short* flags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  *flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int err = posix_spawnattr_setsigdefault(attr, &all);
  if (err == 0) err = posix_spawnattr_setsigmask(attr, &none);
  return err;
}

// True when a TCP connect to 127.0.0.1:port completes within wait_ms.
bool Accepts(int64_t port, int wait_ms) {
  const sys::Fd fd = OpenTcpSocket(AF_INET, true);
  if (!fd.valid()) return false;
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

}  // namespace

Result<int64_t> getFreePort() {
  // The loopback address itself, not a lookup of "localhost": the cores and the check reach
  // the port at 127.0.0.1, and a resolver call costs time and leaves per-thread state behind.
  constexpr const char* kWhere = "127.0.0.1:0";
  const sys::Fd fd = OpenTcpSocket(AF_INET, false);
  if (!fd.valid()) return sys::SysError("socket", kWhere, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) < 0) {
    return sys::SysError("bind", kWhere, errno);
  }
  if (::listen(fd.get(), 1) < 0) return sys::SysError("listen", kWhere, errno);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
    return sys::SysError("getsockname", kWhere, errno);
  }
  return int64_t{ntohs(addr.sin_port)};
}

Result<pid_t> Spawn(const ProcessRecord& rec) {
  std::vector<char*> argv;
  for (const std::string& arg : rec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return sys::SysError("posix_spawn", rec.path, err);
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return sys::SysError("posix_spawn", rec.path, err);
  }
  short flags = 0;
  err = AddStreamActions(&actions, rec.output_fd);
  if (err == 0) err = CloseOtherDescriptors(&actions, &flags);
  if (err == 0) err = SetSignalAttributes(&attr, &flags);
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  // posix_spawn returns its error number and leaves errno alone.
  if (err == 0) err = posix_spawn(&pid, rec.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return sys::SysError("posix_spawn", rec.path, err);
  return pid;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  sys::WaitPidRetry(pid, &status, 0);
}

std::optional<Error> ReapIfExited(pid_t pid) {
  int status = 0;
  pid_t r = sys::WaitPidRetry(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return sys::SysError("waitpid", "", errno);
  if (WIFSIGNALED(status)) {
    return Error{"core killed by signal " + std::to_string(WTERMSIG(status))};
  }
  return Error{"core exited with status " + std::to_string(WEXITSTATUS(status))};
}

Result<void> WaitReady(int64_t port, const std::function<std::optional<Error>()>& exited) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(5);
  const Clock::time_point deadline = Clock::now() + kReadyBound;
  for (;;) {
    const Clock::time_point next = Clock::now() + kStep;
    if (std::optional<Error> end = exited()) return *end;
    if (Accepts(port, static_cast<int>(kStep.count()))) return {};
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_until(next);
  }
}

}  // namespace xray
