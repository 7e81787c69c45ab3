// Pieces the benchmarks share: loopback listeners, clients and a site that answers 204, quiet
// child processes, and an install folder in a home of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/xray/core_config.h"

extern char** environ;

namespace bench {

// A listener of this process on 127.0.0.1, with the port the system chose. Aborts on failure.
inline int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) || listen(fd, 64) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) {
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a TCP connection to 127.0.0.1:`port` is accepted.
inline bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Answers every request on `listen_fd` with 204, `delay` after its head came, until the process
// ends.
inline void Serve204(int listen_fd, std::chrono::milliseconds delay = {}) {
  for (;;) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, delay] {
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      static const char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!write(c, kReply, sizeof kReply - 1);
      close(c);
    }).detach();
  }
}

// Starts `args` with standard input and error on /dev/null and standard output on `out_fd` (or
// /dev/null when -1). Aborts on failure.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

// Starts `core` by itself on a fresh port with the test configuration for `outbound`, written to
// `config`; returns its pid and port once it listens, and in `*ms` how long that took.
inline std::pair<pid_t, int> StartCore(const std::string& core, const std::string& config,
                                       const std::string& outbound, double* ms) {
  int port;
  close(ListenLoopback(&port));
  Result<std::string> text = xray::generateConfig(port, outbound);
  if (!text) std::abort();
  std::ofstream(config) << *text;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = Spawn({core, "-c", config}, -1);
  while (!Connects(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {pid, port};
}

struct TempInstall {
  std::string home;     // a new folder under /tmp, also this process's HOME and TMPDIR
  std::string install;  // the install folder under it, with bin/xray linked to the core
};

// A home of its own named after `name`, with `core` as the install folder's bin/xray; HOME and
// TMPDIR point at it, for the hosts this process starts.
inline TempInstall MakeTempInstall(const std::string& name, const std::string& core) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  TempInstall t{tmpl, tmpl + "/Library/Application Support/Wexo"};
  std::filesystem::create_directories(t.install + "/bin");
  std::filesystem::create_symlink(core, t.install + "/bin/xray");
  setenv("HOME", t.home.c_str(), 1);
  setenv("TMPDIR", t.home.c_str(), 1);
  return t;
}

}  // namespace bench
