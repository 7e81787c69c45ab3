// Stands in for the proxy core (bin/xray) in tests. FAKE_CORE_MODE says what it does:
//   listen     read the inbound port ("port": N) from the -c file and accept connections on
//              127.0.0.1 at that port until killed (the default)
//   late:MS    the same after MS milliseconds
//   never      run until killed without listening
//   exit:N     exit with status N at once
//   signal:N   end by signal N at once
//   tests-never  a test core (configuration config_test_*) runs until killed without listening;
//              any other core listens
//   never-with:TEXT  a core whose configuration holds TEXT runs until killed without listening
//              (as one kept from listening by one of its outbounds); any other core listens
//   crash-with:TEXT  a core whose configuration holds TEXT listens and exits with status 3 at
//              the first request it gets (as one that an outbound crashes); any other core listens
//   freeze-with:TEXT  a core whose configuration holds TEXT listens but never accepts (as one
//              that an outbound froze); any other core listens
//   fork       start a child of its own that runs until killed, then listen; the child's pid goes
//              to DIR/<config name>.grandchild (see FAKE_CORE_REPORT)
//   wrap       as a wrapper script that starts the real core without exec: a child of its own
//              (in its process group) listens, and this one waits for it
//   squat-exit   as a core whose port another program takes first: a process of its own session
//                (a stranger to the host) listens on the port, then this one fails to bind it
//                and exits with status 4
//   squat-slow   the same stranger, and this core never listens
//   squat-exit-always, squat-slow-always: as these, every time. The others misbehave only on
//                their first run (the marker is DIR/squatted) and listen from then on. Each
//                stranger's pid is appended to DIR/squatters, one a line; the test ends them.
// With FAKE_CORE_REPORT=DIR it first writes DIR/<file name of the -c argument>.report: its pid,
// arguments, working directory, open descriptors with what they refer to, the disposition of
// SIGPIPE, whether its signal mask is empty and whether it leads a process group of its own. With
// FAKE_CORE_STARTS=FILE it appends to FILE "start NAME T" as it starts and "ready NAME T" once it
// listens: NAME is the value of a "testName" member of its configuration (the outbound may carry
// one), else the configuration's file name; T is CLOCK_MONOTONIC in microseconds. It writes a line
// to stdout and one to stderr.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// What descriptor `fd` of this process refers to, by its real path (symbolic links resolved).
std::string FdTarget(int fd) {
  char buf[PATH_MAX] = "";
#if defined(__APPLE__)
  if (fcntl(fd, F_GETPATH, buf) < 0) return "?";
  return buf;
#else
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
#endif
}

// The descriptors open at this moment, in increasing order. /dev/fd lists the calling process's
// own descriptors on Linux and macOS alike.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/dev/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::string ConfigName(int argc, char** argv) {
  std::string name = argc >= 3 ? argv[2] : "noconfig";
  return name.substr(name.find_last_of('/') + 1);
}

void Report(int argc, char** argv) {
  // Descriptors first, before this program opens any of its own.
  std::vector<int> fds = OpenDescriptors();
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (dir == nullptr) return;
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  char cwd[PATH_MAX] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  text += std::string("cwd=") + cwd + "\n";
  for (int fd : fds) text += "fd=" + std::to_string(fd) + " " + FdTarget(fd) + "\n";
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  text += std::string("sigpipe=") +
          (sa.sa_handler == SIG_DFL   ? "default"
           : sa.sa_handler == SIG_IGN ? "ignored"
                                      : "handled") +
          "\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool empty = true;
  for (int sig = 1; sig < NSIG; ++sig) empty = empty && sigismember(&mask, sig) != 1;
  text += std::string("mask=") + (empty ? "empty" : "not empty") + "\n";
  text += std::string("group=") + (getpgrp() == getpid() ? "own" : "inherited") + "\n";
  std::string name = ConfigName(argc, argv);
  // Whole or not at all for a reader that looks while the core starts.
  std::string path = std::string(dir) + "/" + name + ".report";
  if (WriteFile(path + ".part", text)) rename((path + ".part").c_str(), path.c_str());
}

// Appends "EVENT NAME T" to $FAKE_CORE_STARTS in one write.
void Record(const char* event, int argc, char** argv) {
  const char* file = getenv("FAKE_CORE_STARTS");
  if (file == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The tests' names, in the order of their outbounds, joined by commas.
  std::string name;
  if (argc >= 3) {
    std::string text = ReadFile(argv[2]);
    for (size_t at = text.find("\"testName\""); at != std::string::npos;
         at = text.find("\"testName\"", at + 1)) {
      size_t quote = text.find('"', text.find(':', at));
      if (quote == std::string::npos) break;
      if (!name.empty()) name += ',';
      name += text.substr(quote + 1, text.find('"', quote + 1) - quote - 1);
    }
  }
  if (name.empty()) name = ConfigName(argc, argv);
  std::string line = std::string(event) + " " + name + " " +
                     std::to_string(now.tv_sec * 1000000LL + now.tv_nsec / 1000) + "\n";
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) _exit(5);
  close(fd);
}

// Every inbound port of the configuration, in order.
std::vector<int> ConfigPorts(int argc, char** argv) {
  std::vector<int> ports;
  if (argc < 3) return ports;
  // The inbounds come before the outbounds, whose servers may have ports too.
  std::string text = ReadFile(argv[2]);
  text = text.substr(0, text.find("\"outbounds\""));
  for (size_t at = text.find("\"port\""); at != std::string::npos;
       at = text.find("\"port\"", at + 1)) {
    size_t digits = text.find_first_of("0123456789", at);
    if (digits == std::string::npos) break;
    ports.push_back(std::atoi(text.c_str() + digits));
  }
  return ports;
}

int ConfigPort(int argc, char** argv) {
  if (argc < 3) return -1;
  std::string text = ReadFile(argv[2]);
  size_t at = text.find("\"port\"");
  if (at == std::string::npos) return -1;
  at = text.find_first_of("0123456789", at);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at);
}

// A socket listening on 127.0.0.1:port, or -1.
int ListeningSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(fd, 16) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the core exits at its first connection.
bool crash_on_connection = false;

// Listens on `port` and on every further inbound port of the configuration, as a core shared by
// several tests does.
[[noreturn]] void Listen(int port, int argc, char** argv) {
  std::vector<pollfd> fds;
  int fd = ListeningSocket(port);
  if (fd < 0) _exit(4);
  fds.push_back({fd, POLLIN, 0});
  std::vector<int> ports = ConfigPorts(argc, argv);
  for (size_t k = 1; k < ports.size(); ++k) {
    if ((fd = ListeningSocket(ports[k])) < 0) _exit(4);
    fds.push_back({fd, POLLIN, 0});
  }
  Record("ready", argc, argv);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      int conn = accept(p.fd, nullptr, nullptr);
      if (conn >= 0 && crash_on_connection) {
        // At the first request, not at the host's readiness check, which sends nothing.
        pollfd in{conn, POLLIN, 0};
        char byte;
        if (poll(&in, 1, 5000) == 1 && recv(conn, &byte, 1, MSG_PEEK) == 1) _exit(3);
      }
      if (conn >= 0) close(conn);
    }
  }
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) _exit(5);
  close(fd);
}

// Starts a child in this process's group that runs until killed, and names it in the report
// folder, before this process goes on.
void ForkGrandchild(const std::string& config_name) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (pid > 0 && dir != nullptr) {
    std::string path = std::string(dir) + "/" + config_name + ".grandchild";
    WriteFile(path + ".part", std::to_string(pid) + "\n");
    rename((path + ".part").c_str(), path.c_str());
  }
}

// Has a process of another session take `port` and returns once it listens there. Its pid is
// appended to DIR/squatters.
void Squat(int port) {
  int ready[2];
  if (pipe(ready) < 0) _exit(6);
  const char* dir = getenv("FAKE_CORE_REPORT");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // out of the core's process group, as an unrelated program would be
    close(ready[0]);
    // Named before it listens: the host may end the core as soon as it finds the listener.
    if (dir != nullptr) {
      AppendLine(std::string(dir) + "/squatters", std::to_string(getpid()) + "\n");
    }
    int fd = ListeningSocket(port);
    if (write(ready[1], fd < 0 ? "n" : "y", 1) < 0) _exit(6);
    close(ready[1]);
    for (;;) {
      int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) close(conn);
      if (fd < 0) pause();
    }
  }
  close(ready[1]);
  char answer = 'n';
  if (pid < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') _exit(6);
  close(ready[0]);
}

// Whether a squat mode misbehaves this time: every time, or on the first run only.
bool SquatsNow(const std::string& mode) {
  if (mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-always") == 0) return true;
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (dir == nullptr) return true;
  std::string marker = std::string(dir) + "/squatted";
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void Say(int fd, const char* stream) {
  std::string line = "fake core " + std::to_string(getpid()) + " " + stream + "\n";
  if (write(fd, line.data(), line.size()) < 0) return;
}

}  // namespace

int main(int argc, char** argv) {
  Report(argc, argv);
  Record("start", argc, argv);
  Say(1, "stdout");
  Say(2, "stderr");
  const char* env = getenv("FAKE_CORE_MODE");
  std::string mode = env ? env : "listen";
  std::string arg = mode.substr(mode.find(':') + 1);
  if (mode == "listen") Listen(ConfigPort(argc, argv), argc, argv);
  if (mode == "fork") {
    ForkGrandchild(ConfigName(argc, argv));
    Listen(ConfigPort(argc, argv), argc, argv);
  }
  if (mode == "wrap") {
    const pid_t core = fork();
    if (core == 0) Listen(ConfigPort(argc, argv), argc, argv);
    int status = 0;
    if (core < 0 || waitpid(core, &status, 0) < 0) return 5;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
  }
  if (mode.rfind("squat-", 0) == 0) {
    const int port = ConfigPort(argc, argv);
    if (SquatsNow(mode)) {
      Squat(port);
      if (mode.rfind("squat-slow", 0) == 0) {
        for (;;) pause();
      }
    }
    Listen(port, argc, argv);
  }
  if (mode.rfind("late:", 0) == 0) {
    usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
    Listen(ConfigPort(argc, argv), argc, argv);
  }
  if (mode.rfind("freeze-with:", 0) == 0) {
    if (argc >= 3 && ReadFile(argv[2]).find(arg) != std::string::npos) {
      for (const int port : ConfigPorts(argc, argv)) {
        if (ListeningSocket(port) < 0) return 4;
      }
      for (;;) pause();
    }
    Listen(ConfigPort(argc, argv), argc, argv);
  }
  if (mode.rfind("crash-with:", 0) == 0) {
    crash_on_connection = argc >= 3 && ReadFile(argv[2]).find(arg) != std::string::npos;
    Listen(ConfigPort(argc, argv), argc, argv);
  }
  if (mode.rfind("never-with:", 0) == 0) {
    if (argc < 3 || ReadFile(argv[2]).find(arg) == std::string::npos) {
      Listen(ConfigPort(argc, argv), argc, argv);
    }
    mode = "never";
  }
  if (mode == "tests-never") {
    if (ConfigName(argc, argv).rfind("config_test_", 0) != 0)
      Listen(ConfigPort(argc, argv), argc, argv);
    mode = "never";
  }
  if (mode == "never") {
    for (;;) pause();
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(arg.c_str());
  if (mode.rfind("signal:", 0) == 0) {
    int sig = std::atoi(arg.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return 2;
}
