// "Test all": N TESTs written to the host at once, each with an outbound of its own that
// redirects to a local endpoint of its own, which holds every GET for exactly the true delay
// (50 ms) before it answers 204. Reports how far the host's figures are from that delay, the wall
// time, and the peak cores, threads and descriptors of the host, for each host given (the shipped
// one and a build without limits), side by side; then the same with a share of the outbounds
// pointing at endpoints that accept and never answer.
//
//   test_all_bench CORE NAME=HOST[@STARTUPS/IN_FLIGHT[/GROUP[/SPACING_US]]]... [--sizes
//   1,10,100,400]
//                  [--dead-size 400] [--dead-share 25] [--reps 3]
//
// @STARTUPS/IN_FLIGHT[/GROUP[/SPACING_US]] sets the benchmark switches WEXO_BENCH_STARTUPS,
// WEXO_BENCH_IN_FLIGHT, WEXO_BENCH_GROUP and WEXO_BENCH_SPACING_US for that host, which only the
// benchmark's wexo-host-bench-limits reads.
//
// Prints Markdown tables. Everything runs in a temporary HOME, on loopback. The endpoints run in
// a child process of their own: one epoll loop over all their ports, with a timerfd for the
// holds, so that they are never the bottleneck.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/messaging/native.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTrueDelayMs = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test_all_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---- The endpoints, in a child process ----

int ListenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd, 1024)) {
    Die("listen");
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One loop over every port: live ports answer 204 exactly kTrueDelayMs after a request's head
// has arrived; dead ports accept and never answer. Runs until the parent ends it.
[[noreturn]] void ServeEndpoints(const std::vector<int>& live, const std::vector<int>& dead) {
  enum Kind : uint32_t { kLiveListen, kDeadListen, kLiveConn, kDeadConn, kTimer };
  auto tag = [](Kind k, int fd) { return (uint64_t{k} << 32) | static_cast<uint32_t>(fd); };
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto add = [&](int fd, Kind k) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag(k, fd);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e)) Die("epoll_ctl");
  };
  for (int fd : live) add(fd, kLiveListen);
  for (int fd : dead) add(fd, kDeadListen);
  add(timer, kTimer);
  std::map<int, std::string> heads;
  using Due = std::pair<int64_t, int>;  // when, connection
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  auto arm = [&] {
    itimerspec its{};
    if (!due.empty()) {
      its.it_value.tv_sec = due.top().first / 1000000000LL;
      its.it_value.tv_nsec = due.top().first % 1000000000LL;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
  };
  static const char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const Kind kind = static_cast<Kind>(events[i].data.u64 >> 32);
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      if (kind == kLiveListen || kind == kDeadListen) {
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          add(c, kind == kLiveListen ? kLiveConn : kDeadConn);
        }
      } else if (kind == kTimer) {
        uint64_t ticks;
        (void)!read(timer, &ticks, sizeof ticks);
        const int64_t now = NowNs();
        while (!due.empty() && due.top().first <= now) {
          int c = due.top().second;
          due.pop();
          (void)!write(c, kReply, sizeof kReply - 1);
          close(c);
        }
        arm();
      } else {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          heads.erase(fd);
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          continue;
        }
        if (got < 0 || kind == kDeadConn) continue;
        std::string& head = heads[fd];
        head.append(buf, static_cast<size_t>(got));
        if (head.find("\r\n\r\n") != std::string::npos) {
          heads.erase(fd);
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          const int64_t when = NowNs() + kTrueDelayMs * 1000000LL;
          due.emplace(when, fd);
          if (due.top().first == when) arm();
        }
      }
    }
  }
}

struct Endpoints {
  pid_t pid = -1;
  std::vector<int> live_ports, dead_ports;
};

// Forks the endpoint process with `live` answering and `dead` silent ports; it raises its own
// descriptor limit, so that the hosts keep the one they were given.
Endpoints StartEndpoints(int live, int dead) {
  int p[2];
  if (pipe2(p, O_CLOEXEC)) Die("pipe");
  Endpoints e;
  e.pid = fork();
  if (e.pid < 0) Die("fork");
  if (e.pid == 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> l, d;
    std::string ports;
    for (int i = 0; i < live; ++i) l.push_back(ListenLoopback());
    for (int i = 0; i < dead; ++i) d.push_back(ListenLoopback());
    for (int fd : l) ports += std::to_string(PortOf(fd)) + " ";
    ports += "| ";
    for (int fd : d) ports += std::to_string(PortOf(fd)) + " ";
    ports += "\n";
    (void)!write(p[1], ports.data(), ports.size());
    close(p[1]);
    ServeEndpoints(l, d);
  }
  close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
    if (text.back() == '\n') break;
  }
  close(p[0]);
  std::istringstream in(text);
  bool in_dead = false;
  for (std::string w; in >> w;) {
    if (w == "|") {
      in_dead = true;
    } else {
      (in_dead ? e.dead_ports : e.live_ports).push_back(std::stoi(w));
    }
  }
  if (static_cast<int>(e.live_ports.size()) != live) Die("endpoint ports");
  return e;
}

// ---- The host ----

struct Host {
  pid_t pid;
  int in;
  int out;
};

Host StartHost(const std::string& path, const std::vector<std::string>& extra_env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  Host h;
  if (posix_spawn(&h.pid, path.c_str(), &fa, nullptr, argv, env.data()) != 0) Die("spawn host");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  h.in = in[1];
  h.out = out[0];
  return h;
}

std::string FrameOf(const std::string& body) {
  char header[4];
  messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
  return std::string(header, 4) + body;
}

// The host's thread count, open descriptors, and the test cores alive (their configuration
// files, which exist from just before a core's spawn until just after it is reaped).
struct Sample {
  int threads = 0, fds = 0, cores = 0;
};

int CountEntries(const std::string& dir, const char* prefix) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

Sample Look(pid_t pid, const std::string& config_dir) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  s.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd", "");
  s.cores = CountEntries(config_dir, "config_test_");
  return s;
}

struct RunResult {
  double wall_s = 0;
  std::vector<double> errors;  // figure minus the true delay, live endpoints only
  int live_failed = 0;         // live endpoints whose TEST did not give a figure
  int dead_answered = 0;       // dead endpoints whose TEST replied (with an error)
  Sample peak;
};

struct Variant {
  std::string name, path;
  std::vector<std::string> env;
};

RunResult RunOnce(const Variant& variant, const Endpoints& eps, int n, int dead,
                  const std::string& config_dir) {
  // Dead outbounds spread evenly through the burst.
  std::vector<bool> is_dead(static_cast<size_t>(n), false);
  for (int k = 0; k < dead; ++k) is_dead[static_cast<size_t>(k * n / dead)] = true;
  std::string burst;
  int live_i = 0, dead_i = 0;
  for (int i = 0; i < n; ++i) {
    const bool d = is_dead[static_cast<size_t>(i)];
    const int port = d ? eps.dead_ports[static_cast<size_t>(dead_i++)]
                       : eps.live_ports[static_cast<size_t>(live_i++)];
    burst += FrameOf(R"({"id":")" + std::string(d ? "d" : "l") + std::to_string(i) +
                     R"(","cmd":"TEST","config":{"protocol":"freedom","settings":{"redirect":)"
                     R"("127.0.0.1:)" +
                     std::to_string(port) + R"("},"tag":"proxy"}})");
  }

  Host host = StartHost(variant.path, variant.env);
  std::atomic<bool> sampling{true};
  Sample peak;
  std::thread sampler([&] {
    while (sampling) {
      Sample s = Look(host.pid, config_dir);
      peak.threads = std::max(peak.threads, s.threads);
      peak.fds = std::max(peak.fds, s.fds);
      peak.cores = std::max(peak.cores, s.cores);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const Clock::time_point t0 = Clock::now();
  std::thread writer([&] {
    if (write(host.in, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) {
      Die("write");
    }
  });
  messaging::Reader reader{
      [](void* fd, void* buf, size_t len) { return read(*static_cast<int*>(fd), buf, len); },
      &host.out};
  RunResult r;
  for (int i = 0; i < n; ++i) {
    Result<messaging::Message> m = messaging::ReadMessage(reader);
    if (!m) Die("reply");
    if (m->Id[0] == 'd') {
      ++r.dead_answered;
      continue;
    }
    const auto* raw = std::get_if<messaging::RawJson>(&m->Data);
    const auto* num = std::get_if<int64_t>(&m->Data);
    if (m->Status != "ok" || (!raw && !num)) {
      ++r.live_failed;
      if (r.live_failed <= 3) std::fprintf(stderr, "  live TEST failed: %s\n", m->Error.c_str());
      continue;
    }
    const double figure = raw ? std::atof(raw->bytes.c_str()) : static_cast<double>(*num);
    r.errors.push_back(figure - kTrueDelayMs);
  }
  r.wall_s = Ms(Clock::now() - t0) / 1000;
  writer.join();
  sampling = false;
  sampler.join();
  r.peak = peak;
  close(host.in);
  int st;
  waitpid(host.pid, &st, 0);
  close(host.out);
  return r;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", one);
  return buf;
}

void PrintRow(const std::string& name, int n, int dead, const std::vector<RunResult>& runs,
              const std::string& load) {
  // The run with the median wall time stands for the repetitions.
  std::vector<const RunResult*> sorted;
  for (const RunResult& r : runs) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const RunResult* a, const RunResult* b) { return a->wall_s < b->wall_s; });
  const RunResult& r = *sorted[sorted.size() / 2];
  const size_t off = static_cast<size_t>(std::count_if(
      r.errors.begin(), r.errors.end(), [](double e) { return e > 2 * kTrueDelayMs; }));
  const double share =
      r.errors.empty() ? 0
                       : 100.0 * static_cast<double>(off) / static_cast<double>(r.errors.size());
  std::printf("| %s | %d | %d | %.2f | %.0f / %.0f / %.0f | %.1f %% | %d | %d | %d | %d | %s |\n",
              name.c_str(), n, dead, r.wall_s, Quantile(r.errors, 0.5), Quantile(r.errors, 0.9),
              r.errors.empty() ? 0.0 : *std::max_element(r.errors.begin(), r.errors.end()), share,
              r.live_failed, r.peak.cores, r.peak.threads, r.peak.fds, load.c_str());
  std::fflush(stdout);
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> v;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, ',');) v.push_back(std::stoi(w));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: test_all_bench CORE NAME=HOST[@STARTUPS/IN_FLIGHT[/GROUP[/SPACING_US]]]... "
        "[--sizes 1,10,100,400] "
        "[--dead-size 400] [--dead-share 25] [--reps 3]\n");
    return 2;
  }
  const std::string core = argv[1];
  std::vector<Variant> variants;
  std::vector<int> sizes = {1, 10, 100, 400};
  int dead_size = 400, dead_share = 25, reps = 3;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes = ParseList(argv[++i]);
    } else if (a == "--dead-size" && i + 1 < argc) {
      dead_size = std::atoi(argv[++i]);
    } else if (a == "--dead-share" && i + 1 < argc) {
      dead_share = std::atoi(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (size_t eq = a.find('='); eq != std::string::npos) {
      Variant v{a.substr(0, eq), a.substr(eq + 1), {}};
      if (size_t at = v.path.find('@'); at != std::string::npos) {
        // STARTUPS/IN_FLIGHT[/GROUP[/SPACING_US]]
        std::vector<std::string> parts;
        std::stringstream limits(v.path.substr(at + 1));
        for (std::string part; std::getline(limits, part, '/');) parts.push_back(part);
        const char* names[] = {"WEXO_BENCH_STARTUPS=", "WEXO_BENCH_IN_FLIGHT=", "WEXO_BENCH_GROUP=",
                               "WEXO_BENCH_SPACING_US="};
        for (size_t k = 0; k < parts.size() && k < 4; ++k) v.env.push_back(names[k] + parts[k]);
        v.path.resize(at);
      }
      v.path = fs::absolute(v.path);
      variants.push_back(v);
    }
  }
  signal(SIGPIPE, SIG_IGN);

  const int most = std::max(*std::max_element(sizes.begin(), sizes.end()), dead_size);
  const int dead_count = dead_size * dead_share / 100;
  Endpoints eps = StartEndpoints(most, dead_count);

  const bench::TempInstall temp = bench::MakeTempInstall("wexo-test-all-bench", core);
  const std::string& home = temp.home;
  const std::string& install = temp.install;
  const std::string config_dir = install + "/config";
  // The hosts start from the usual default soft limit of a Linux session, as a browser's child
  // would; each raises it as it sees fit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);

  std::printf(
      "| host | N | dead | wall (s) | error p50 / p90 / max (ms) | off by > %d ms | live failed "
      "| peak cores | peak threads | peak descriptors | load |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n",
      2 * kTrueDelayMs);
  std::fflush(stdout);
  std::vector<std::pair<int, int>> plan;
  for (int n : sizes) plan.emplace_back(n, 0);
  if (dead_count > 0) plan.emplace_back(dead_size, dead_count);
  for (auto [n, dead] : plan) {
    std::map<std::string, std::vector<RunResult>> runs;
    std::map<std::string, std::string> load;
    // The variants take turns, so that a change in the machine's load hits them alike.
    for (int rep = 0; rep < reps; ++rep) {
      for (const Variant& v : variants) {
        if (rep == 0) load[v.name] = LoadAverage();
        runs[v.name].push_back(RunOnce(v, eps, n, dead, config_dir));
      }
    }
    for (const Variant& v : variants) PrintRow(v.name, n, dead, runs[v.name], load[v.name]);
  }
  kill(eps.pid, SIGKILL);
  waitpid(eps.pid, nullptr, 0);
  fs::remove_all(home);
  return 0;
}
