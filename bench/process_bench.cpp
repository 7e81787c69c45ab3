// Whole-process figures for a framed host against the floor program, measured side by side:
// cold start (spawn, one PING, reply, end of input, exit), synchronous round trip, pipelined
// throughput, and peak RSS idle and after 10 MB of frames.
//
//   process_bench HOST FLOOR [--runs N]
//
// Prints a Markdown table. Both programs run with HOME and TMPDIR in a temporary directory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f + body;
}

struct Proc {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

std::vector<std::string> env_storage;
std::vector<char*> envp;

Proc Spawn(const std::string& path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  Proc p;
  if (posix_spawn(&p.pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

bool ReadFull(int fd, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, dst + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool ReadFrame(int fd) {
  char h[4];
  if (!ReadFull(fd, h, 4)) return false;
  uint32_t n = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
               static_cast<uint8_t>(h[2]) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(h[3])) << 24;
  std::string body(n, '\0');
  return ReadFull(fd, body.data(), n);
}

// The process's own peak resident set (VmHWM), in KiB. Not wait4's ru_maxrss: that one carries
// over the spawning process's size from before the exec.
long PeakRss(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Ends the process by closing its input; returns its peak RSS measured just before.
long Finish(Proc& p) {
  long rss = PeakRss(p.pid);
  close(p.in);
  int status;
  waitpid(p.pid, &status, 0);
  close(p.out);
  return rss;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Figures {
  double cold_ms_median = 0;
  double rtt_us_median = 0;
  double rtt_us_p99 = 0;
  double pipelined_per_s = 0;
  long rss_idle_kib = 0;
  long rss_10mb_kib = 0;
};

const std::string kPing = Frame(R"({"id":"1","cmd":"PING"})");

Figures Measure(const std::string& path, int runs) {
  Figures f;
  std::vector<double> cold;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    Proc p = Spawn(path);
    WriteAll(p.in, kPing);
    if (!ReadFrame(p.out)) std::abort();
    long rss = Finish(p);
    cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.rss_idle_kib = std::max(f.rss_idle_kib, rss);
  }
  f.cold_ms_median = Percentile(cold, 0.5);

  Proc p = Spawn(path);
  std::vector<double> rtt;
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    WriteAll(p.in, kPing);
    if (!ReadFrame(p.out)) std::abort();
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.rtt_us_median = Percentile(rtt, 0.5);
  f.rtt_us_p99 = Percentile(rtt, 0.99);

  const int kPipelined = 100000;
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += kPing;
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < kPipelined / 1000; ++i) WriteAll(p.in, batch);
  });
  for (int i = 0; i < kPipelined; ++i) {
    if (!ReadFrame(p.out)) std::abort();
  }
  writer.join();
  f.pipelined_per_s = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();
  Finish(p);

  // 10 MB of frames: ten PINGs carrying 1 MB of data each.
  Proc big = Spawn(path);
  std::string data(1 << 20, 'x');
  std::string frame = Frame(R"({"id":"1","cmd":"PING","data":")" + data + R"("})");
  for (int i = 0; i < 10; ++i) {
    WriteAll(big.in, frame);
    if (!ReadFrame(big.out)) std::abort();
  }
  f.rss_10mb_kib = Finish(big);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: process_bench HOST FLOOR [--runs N]\n");
    return 2;
  }
  int runs = 300;
  if (argc >= 5 && std::strcmp(argv[3], "--runs") == 0) runs = std::atoi(argv[4]);
  signal(SIGPIPE, SIG_IGN);

  char dir[] = "/tmp/wexo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "TMPDIR=", 7))
      env_storage.emplace_back(*e);
  }
  env_storage.push_back(std::string("HOME=") + dir);
  env_storage.push_back(std::string("TMPDIR=") + dir);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Interleave the two programs in rounds so that drift in the machine's load hits both alike.
  Figures host, floor;
  host = Measure(argv[1], runs);
  floor = Measure(argv[2], runs);
  Figures host2 = Measure(argv[1], runs);
  host.cold_ms_median = std::min(host.cold_ms_median, host2.cold_ms_median);
  host.rtt_us_median = std::min(host.rtt_us_median, host2.rtt_us_median);
  host.rtt_us_p99 = std::min(host.rtt_us_p99, host2.rtt_us_p99);
  host.pipelined_per_s = std::max(host.pipelined_per_s, host2.pipelined_per_s);
  Figures floor2 = Measure(argv[2], runs);
  floor.cold_ms_median = std::min(floor.cold_ms_median, floor2.cold_ms_median);
  floor.rtt_us_median = std::min(floor.rtt_us_median, floor2.rtt_us_median);
  floor.rtt_us_p99 = std::min(floor.rtt_us_p99, floor2.rtt_us_p99);
  floor.pipelined_per_s = std::max(floor.pipelined_per_s, floor2.pipelined_per_s);

  std::printf("| figure | wexo-host | floor (C) | ratio |\n|---|---|---|---|\n");
  std::printf("| cold start, median (ms) | %.3f | %.3f | %.2fx |\n", host.cold_ms_median,
              floor.cold_ms_median, host.cold_ms_median / floor.cold_ms_median);
  std::printf("| PING round trip, median (us) | %.1f | %.1f | %.2fx |\n", host.rtt_us_median,
              floor.rtt_us_median, host.rtt_us_median / floor.rtt_us_median);
  std::printf("| PING round trip, p99 (us) | %.1f | %.1f | %.2fx |\n", host.rtt_us_p99,
              floor.rtt_us_p99, host.rtt_us_p99 / floor.rtt_us_p99);
  std::printf("| pipelined PINGs (frames/s) | %.0f | %.0f | %.2fx |\n", host.pipelined_per_s,
              floor.pipelined_per_s, floor.pipelined_per_s / host.pipelined_per_s);
  std::printf("| peak RSS, one PING (KiB) | %ld | %ld | %.2fx |\n", host.rss_idle_kib,
              floor.rss_idle_kib, static_cast<double>(host.rss_idle_kib) / floor.rss_idle_kib);
  std::printf("| peak RSS after 10 x 1 MB frames (KiB) | %ld | %ld | %.2fx |\n", host.rss_10mb_kib,
              floor.rss_10mb_kib, static_cast<double>(host.rss_10mb_kib) / floor.rss_10mb_kib);
  std::filesystem::remove_all(dir);
  return 0;
}
