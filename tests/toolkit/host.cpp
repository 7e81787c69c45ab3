#include "tests/toolkit/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "internal/messaging/native.h"
#include "internal/platform/sys.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

extern char** environ;

namespace toolkit {

// A host that has ended must show up as a failed write in a test, not kill the test binary.
[[maybe_unused]] const bool kIgnoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);

namespace {

std::vector<std::string> BuildEnv(const HostOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced |= (k == key);
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// How long a wait of `timeout` may take: five times as long when the host runs under a wrapper.
milliseconds Bound(milliseconds timeout) {
  static const bool wrapped = ::getenv("WEXO_TEST_HOST_WRAPPER") != nullptr;
  return wrapped ? 5 * timeout : timeout;
}

std::chrono::steady_clock::time_point Deadline(milliseconds timeout) {
  return std::chrono::steady_clock::now() + Bound(timeout);
}

}  // namespace

Host::Host(const HostOptions& options) {
  int in_pipe[2], out_pipe[2];
  if (platform::PipeCloexec(in_pipe) != 0 || platform::PipeCloexec(out_pipe) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (options.nonblocking_stdio) {
    // The flag belongs to the pipe ends' open descriptions, which the host shares with no one.
    for (int fd : {in_pipe[0], out_pipe[1]})
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  const std::string err_path = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!options.extra_fd3.empty()) {
    posix_spawn_file_actions_addopen(&fa, 3, options.extra_fd3.c_str(), O_RDWR | O_CREAT, 0644);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // WEXO_TEST_HOST_WRAPPER runs the host under a tool, e.g. "/usr/bin/valgrind
  // --error-exitcode=99".
  std::vector<std::string> args;
  if (const char* wrapper = ::getenv("WEXO_TEST_HOST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.insert(args.end(), options.wrapper.begin(), options.wrapper.end());
  args.push_back(HostPath());
  args.insert(args.end(), options.args.begin(), options.args.end());
  Result<pid_t> pid = Spawn(args, BuildEnv(options), &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!pid) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error(pid.error().text);
  }
  pid_ = *pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Host::~Host() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void Host::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to host: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Host::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Host::CloseStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

size_t Host::Unread() const {
  int n = 0;
  return out_ >= 0 && ::ioctl(out_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool Host::ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(out_, dst + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

std::optional<std::string> Host::ReadFrame(milliseconds timeout) {
  auto deadline = Deadline(timeout);
  char header[4];
  if (!ReadExact(header, 4, deadline)) return std::nullopt;
  std::string body(messaging::DecodeFixed32(header), '\0');
  if (!ReadExact(body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

std::string Host::ReadRest(milliseconds timeout) {
  auto deadline = Deadline(timeout);
  std::string rest;
  char c;
  while (ReadExact(&c, 1, deadline)) rest += c;
  return rest;
}

std::optional<int> Host::Wait(milliseconds timeout, rusage* usage) {
  if (reaped_) return std::nullopt;
  int status = 0;
  rusage ignored;
  reaped_ =
      Eventually([&] { return ::wait4(pid_, &status, WNOHANG, usage ? usage : &ignored) == pid_; },
                 Bound(timeout));
  return reaped_ ? std::optional<int>(status) : std::nullopt;
}

std::string InstallDirOf(const std::string& home) {
  return home + "/Library/Application Support/Wexo";
}

std::string InstallCore(const std::string& home) {
  if (!RealCoreAvailable()) return "";
  std::string dir = InstallDirOf(home);
  MakeDirs(dir + "/bin");
  std::filesystem::create_symlink(RealCorePath(), dir + "/bin/xray");
  return dir;
}

}  // namespace toolkit
