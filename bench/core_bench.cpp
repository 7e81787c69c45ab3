// What the host adds to the proxy core: START against the core's own spawn-to-listen time, the
// latency that TEST reports against curl's first request through a freshly started core, and the
// time from the long-lived core's SIGKILL to the first fetch through its port that works again.
//
//   core_bench HOST CORE [--runs N]      e.g. core_bench build/bench/wexo-host /usr/bin/v2ray
//
// Prints a Markdown table. Everything runs in a temporary HOME, on loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/messaging/native.h"
#include "internal/xray/core_config.h"
#include "internal/xray/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using bench::ListenLoopback;

using bench::KillAndReap;
using bench::Serve204;
using bench::Spawn;

struct Host {
  pid_t pid;
  int in;
  int out;
};

Host StartHost(const std::string& path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  Host h;
  if (posix_spawn(&h.pid, path.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  h.in = in[1];
  h.out = out[0];
  return h;
}

messaging::Message Roundtrip(Host& h, const std::string& body) {
  char header[4];
  messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
  std::string frame = std::string(header, 4) + body;
  if (write(h.in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  messaging::Reader r{
      [](void* fd, void* buf, size_t len) { return read(*static_cast<int*>(fd), buf, len); },
      &h.out};
  Result<messaging::Message> m = messaging::ReadMessage(r);
  if (!m) std::abort();
  return *m;
}

// curl's own figure for one GET through the proxy, in milliseconds; negative without curl.
double CurlOnce(int proxy_port) {
  int p[2];
  if (pipe2(p, O_CLOEXEC)) std::abort();
  pid_t pid = Spawn(
      {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "-x",
       "socks5h://127.0.0.1:" + std::to_string(proxy_port), "http://www.gstatic.com/generate_204"},
      p[1]);
  close(p[1]);
  char buf[64] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  return n > 0 ? std::atof(buf) * 1000 : -1;
}

// The pid of a process whose command line mentions `needle`; 0 when there is none.
pid_t ProcessMentioning(const std::string& needle) {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

// One GET to 127.0.0.1:`site_port` through the SOCKS5 proxy on `proxy_port`; whether a status
// line came back.
bool FetchThrough(int proxy_port, int site_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  auto exchange = [fd](const std::string& out, size_t in) {
    char buf[256];
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
    size_t got = 0;
    while (got < in) {
      ssize_t n = read(fd, buf, std::min(sizeof buf, in - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return in == 0 || buf[0] == (in == 2 || in == 10 ? 5 : 'H');
  };
  const std::string connect_req = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<char>(site_port >> 8),
                                   static_cast<char>(site_port & 0xff)};
  ok = ok && exchange(std::string("\x05\x01\x00", 3), 2) && exchange(connect_req, 10) &&
       exchange("GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n", 4);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: core_bench HOST CORE [--runs N]\n");
    return 2;
  }
  const std::string host_path = fs::absolute(argv[1]);
  const std::string core = argv[2];
  int runs = argc >= 5 ? std::atoi(argv[4]) : 20;
  signal(SIGPIPE, SIG_IGN);

  const bench::TempInstall temp = bench::MakeTempInstall("wexo-core-bench", core);
  const std::string& home = temp.home;

  int site_port;
  int site_fd = ListenLoopback(&site_port);
  std::thread([site_fd] { Serve204(site_fd); }).detach();
  const std::string outbound = R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                               std::to_string(site_port) + R"("},"tag":"proxy"})";

  std::vector<double> alone, start, curl, test;
  Host host = StartHost(host_path);
  for (int i = 0; i < runs; ++i) {
    double ms;
    auto [pid, port] = bench::StartCore(core, home + "/alone.json", outbound, &ms);
    alone.push_back(ms);
    double c = CurlOnce(port);
    if (c >= 0) curl.push_back(c);
    KillAndReap(pid);

    auto t0 = Clock::now();
    messaging::Message reply =
        Roundtrip(host, R"({"id":"s","cmd":"START","config":)" + outbound + "}");
    start.push_back(Ms(Clock::now() - t0));
    if (reply.Status != "ok") {
      std::fprintf(stderr, "START failed: %s\n", reply.Error.c_str());
      return 1;
    }
    Roundtrip(host, R"({"id":"x","cmd":"STOP"})");

    reply = Roundtrip(host, R"({"id":"t","cmd":"TEST","config":)" + outbound + "}");
    const auto* raw = std::get_if<messaging::RawJson>(&reply.Data);
    if (reply.Status != "ok" || !raw) {
      std::fprintf(stderr, "TEST failed: %s\n", reply.Error.c_str());
      return 1;
    }
    test.push_back(std::atof(raw->bytes.c_str()));
  }

  // The long-lived core killed: from the SIGKILL until a fetch through its port works again. A
  // START each time, since a core that keeps ending is started again only 3 times a minute.
  std::vector<double> restart;
  const std::string config = temp.install + "/config/config_run.json";
  for (int i = 0; i < runs; ++i) {
    messaging::Message reply =
        Roundtrip(host, R"({"id":"s","cmd":"START","config":)" + outbound + "}");
    const int port = static_cast<int>(reply.Port);
    const pid_t core_pid = ProcessMentioning(config);
    if (reply.Status != "ok" || core_pid == 0 || !FetchThrough(port, site_port)) std::abort();
    auto t0 = Clock::now();
    kill(core_pid, SIGKILL);
    // Until it has died (a zombie has an empty command line) it may still take a connection.
    const std::string cmdline = "/proc/" + std::to_string(core_pid) + "/cmdline";
    while (std::ifstream(cmdline).peek() != std::ifstream::traits_type::eof()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (!FetchThrough(port, site_port)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    restart.push_back(Ms(Clock::now() - t0));
  }
  Roundtrip(host, R"({"id":"x","cmd":"STOP"})");

  // PING round trips while 20 tests wait on a site that never answers (each runs its 5 s).
  int silent_port;
  int silent_fd = ListenLoopback(&silent_port);
  const std::string silent = R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                             std::to_string(silent_port) + R"("}})";
  std::string tests;
  for (int i = 0; i < 20; ++i) {
    std::string body =
        R"({"id":"bg)" + std::to_string(i) + R"(","cmd":"TEST","config":)" + silent + "}";
    char header[4];
    messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
    tests += std::string(header, 4) + body;
  }
  if (write(host.in, tests.data(), tests.size()) != static_cast<ssize_t>(tests.size()))
    std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the test cores are up
  std::vector<double> busy_rtt;
  auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    messaging::Message reply = Roundtrip(host, R"({"id":"p","cmd":"PING"})");
    if (reply.Id != "p") continue;  // a test's reply came first; its PING reply follows
    busy_rtt.push_back(Ms(Clock::now() - t0));
  }
  std::sort(busy_rtt.begin(), busy_rtt.end());
  close(silent_fd);

  close(host.in);
  int st;
  waitpid(host.pid, &st, 0);
  fs::remove_all(home);

  std::printf("| figure (median of %d) | with the host | alone | host adds |\n|---|---|---|---|\n",
              runs);
  std::printf("| START to reply vs core spawn-to-listen (ms) | %.2f | %.2f | %.2f |\n",
              Median(start), Median(alone), Median(start) - Median(alone));
  if (!curl.empty()) {
    std::printf(
        "| TEST latency vs curl's first GET through a fresh core (ms) | %.2f | %.2f | %.2f |\n",
        Median(test), Median(curl), Median(test) - Median(curl));
  }
  if (!restart.empty()) {
    std::printf(
        "| SIGKILL of the core to the first fetch through its port vs spawn-to-listen (ms) "
        "| %.2f | %.2f | %.2f |\n",
        Median(restart), Median(alone), Median(restart) - Median(alone));
  }
  std::printf("| PING round trip while 20 tests run, p50 / p99 (ms) | %.3f / %.3f | | |\n",
              busy_rtt[busy_rtt.size() / 2], busy_rtt[busy_rtt.size() * 99 / 100]);
  return 0;
}
