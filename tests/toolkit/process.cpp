#include "tests/toolkit/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>  // SZOMB
#endif

#include "internal/platform/identity.h"
#include "tests/toolkit/files.h"

namespace toolkit {

namespace fs = std::filesystem;

Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const posix_spawn_file_actions_t* actions) {
  // posix_spawn takes arrays of mutable strings.
  std::vector<std::string> strings(args);
  strings.insert(strings.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (size_t i = 0; i < strings.size(); ++i) {
    (i < args.size() ? argv : envp).push_back(strings[i].data());
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data());
  if (rc != 0) return Error{"posix_spawn " + args[0] + ": " + std::strerror(rc)};
  return pid;
}

Finished RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& io, const std::string& input) {
  const std::string out = io + "/out", err = io + "/err";
  const std::string in = input.empty() ? "/dev/null" : input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Result<pid_t> pid = Spawn(args, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  Finished r;
  if (!pid) {
    ADD_FAILURE() << pid.error().text;
    return r;
  }
  // A program that hangs fails its test instead of holding up the whole run.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(*pid, &status, WNOHANG) != *pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      ADD_FAILURE() << args[0] << " did not finish within 120 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

bool Reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool EndedBySigterm(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
#if defined(__APPLE__)
  proc_bsdinfo info;
  return ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) ==
             static_cast<int>(sizeof info) &&
         info.pbi_status != SZOMB;
#else
  // "pid (name) S ...": the state follows the last parenthesis.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
#endif
}

int OpenDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) >= 0;
  return count;
}

long MaxResidentKiB(const rusage& usage) {
#if defined(__APPLE__)
  return static_cast<long>(usage.ru_maxrss / 1024);  // bytes on macOS
#else
  return usage.ru_maxrss;
#endif
}

namespace {

#if defined(__APPLE__)

// The arguments of `pid`, as the host reads them; empty for a process that has ended or is not
// ours to look at.
std::vector<std::string> ArgumentsOf(pid_t pid) {
  Result<platform::ProcessIdentity> identity = platform::IdentityOf(pid);
  return identity ? identity->argv : std::vector<std::string>{};
}

std::vector<std::pair<pid_t, std::string>> CommandLines() {
  std::vector<pid_t> pids(static_cast<size_t>(std::max(::proc_listallpids(nullptr, 0), 0)) + 64);
  int n = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(static_cast<size_t>(std::max(n, 0)));
  std::vector<std::pair<pid_t, std::string>> lines;
  for (pid_t pid : pids) {
    std::string line;
    for (const std::string& arg : ArgumentsOf(pid)) line += (line.empty() ? "" : " ") + arg;
    if (!line.empty()) lines.emplace_back(pid, line);
  }
  return lines;
}

#else

std::vector<std::pair<pid_t, std::string>> CommandLines() {
  std::vector<std::pair<pid_t, std::string>> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile("/proc/" + name + "/cmdline");
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    for (char& ch : cmd) {
      if (ch == '\0') ch = ' ';
    }
    if (!cmd.empty()) lines.emplace_back(std::stoi(name), cmd);
  }
  return lines;
}

#endif

}  // namespace

std::vector<std::pair<pid_t, std::string>> ProcessesMentioning(const std::string& needle) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (auto& [pid, cmd] : CommandLines()) {
    if (cmd.find(needle) != std::string::npos) found.emplace_back(pid, std::move(cmd));
  }
  return found;
}

#if defined(__APPLE__)

namespace {

// proc_pidfdinfo for one descriptor of `pid`; false unless it filled all of `info`.
template <typename Info>
bool DescriptorInfo(pid_t pid, int fd, int flavor, Info* info) {
  return ::proc_pidfdinfo(pid, fd, flavor, info, sizeof *info) == static_cast<int>(sizeof *info);
}

}  // namespace

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return fds;
  std::vector<proc_fdinfo> list(static_cast<size_t>(bytes) / PROC_PIDLISTFD_SIZE + 16);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list.data(),
                         static_cast<int>(list.size() * PROC_PIDLISTFD_SIZE));
  list.resize(static_cast<size_t>(std::max(bytes, 0)) / PROC_PIDLISTFD_SIZE);
  for (const proc_fdinfo& info : list) {
    const int fd = info.proc_fd;
    // What cannot be named is named after this process and descriptor, so it matches nothing.
    std::string name = "pid " + std::to_string(pid) + " fd " + std::to_string(fd);
    vnode_fdinfowithpath vnode;
    pipe_fdinfo pipe_end;
    socket_fdinfo sock;
    if (info.proc_fdtype == PROX_FDTYPE_VNODE &&
        DescriptorInfo(pid, fd, PROC_PIDFDVNODEPATHINFO, &vnode)) {
      name = vnode.pvip.vip_path;
    } else if (info.proc_fdtype == PROX_FDTYPE_PIPE &&
               DescriptorInfo(pid, fd, PROC_PIDFDPIPEINFO, &pipe_end)) {
      // Both ends of a pipe get the same name, as on Linux.
      uint64_t self = pipe_end.pipeinfo.pipe_handle, peer = pipe_end.pipeinfo.pipe_peerhandle;
      name = "pipe:[" + std::to_string(peer != 0 ? std::min(self, peer) : self) + "]";
    } else if (info.proc_fdtype == PROX_FDTYPE_SOCKET &&
               DescriptorInfo(pid, fd, PROC_PIDFDSOCKETINFO, &sock)) {
      name = "socket:[" + std::to_string(sock.psi.soi_so) + "]";
    }
    fds[fd] = name;
  }
  return fds;
}

#else

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    fds[std::stoi(e.path().filename())] = fs::read_symlink(e.path(), ec).string();
  }
  return fds;
}

#endif

}  // namespace toolkit
