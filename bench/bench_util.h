// Pieces the benchmarks share: a loopback listener and an install folder in a home of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
