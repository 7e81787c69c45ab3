// The HTTP check's two clients side by side: ours (check::Get: SOCKS5 and HTTP/1.1 over
// platform::TcpConnection) and libcurl's (tests/libcurl, as the host used it before), each
// fetching the check's URL through the same test core (Debian's v2ray, the configuration a TEST
// gets, its outbound redirected to a local site that answers 204 at once or after 20 ms).
//
//   check_bench CORE [--pairs N] [--fresh N] [Google Benchmark flags]
//   check_bench --once ours|libcurl PORT     one check in this process, figures on stdout
//
// Prints Markdown: the figures both report for the same fetches (taken in pairs, the order
// alternating) and what a first check costs a fresh process; then Google Benchmark's time and CPU
// per check, each check on a connection of its own.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/check/http_check.h"
#include "tests/libcurl/libcurl_get.h"

namespace {

using Clock = std::chrono::steady_clock;
using CheckFn = Result<check::Response> (*)(std::string_view, int64_t, std::chrono::milliseconds);

struct Client {
  const char* name;
  CheckFn get;
};
const Client kClients[] = {{"ours", &check::Get}, {"libcurl", &libcurl::Get}};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This process's resident memory (VmRSS) or its peak (VmHWM), in KiB.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// The shared libraries mapped into this process.
size_t MappedLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(".so") != std::string::npos) names.insert(line.substr(line.find('/')));
  }
  return names.size();
}

double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// --once: one check by `client` through `port`, in a process that has made none yet.
int Once(const std::string& client, int port) {
  const Client* c = client == "ours" ? &kClients[0] : &kClients[1];
  const long rss = StatusKib("VmRSS:");
  const size_t libraries = MappedLibraries();
  const double cpu = CpuMs();
  auto t0 = Clock::now();
  Result<check::Response> r = c->get(check::kCheckUrl, port, check::kDefaultLimit);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || r->status != 204) return 1;
  std::printf("%.3f %.3f %ld %ld %zu\n", wall, CpuMs() - cpu, StatusKib("VmRSS:") - rss,
              StatusKib("VmHWM:"), MappedLibraries() - libraries);
  return 0;
}

// What --once printed, for `runs` fresh processes.
struct Fresh {
  std::vector<double> wall_ms, cpu_ms, rss_growth_kib, peak_kib, libraries;
};

Fresh RunFresh(const std::string& client, int port, int runs) {
  Fresh f;
  for (int i = 0; i < runs; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid_t pid = bench::Spawn({"/proc/self/exe", "--once", client, std::to_string(port)}, p[1]);
    close(p[1]);
    char buf[256] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double wall, cpu;
    long rss, peak;
    size_t libs;
    if (n <= 0 || std::sscanf(buf, "%lf %lf %ld %ld %zu", &wall, &cpu, &rss, &peak, &libs) != 5) {
      std::fprintf(stderr, "--once %s failed\n", client.c_str());
      std::exit(1);
    }
    f.wall_ms.push_back(wall);
    f.cpu_ms.push_back(cpu);
    f.rss_growth_kib.push_back(static_cast<double>(rss));
    f.peak_kib.push_back(static_cast<double>(peak));
    f.libraries.push_back(static_cast<double>(libs));
  }
  return f;
}

int g_proxy_port = 0;  // the test core to the site that answers at once, for BM_Check

void BM_Check(benchmark::State& state, CheckFn get) {
  for (auto _ : state) {
    Result<check::Response> r = get(check::kCheckUrl, g_proxy_port, check::kDefaultLimit);
    if (!r || r->status != 204) {
      state.SkipWithError(r ? "not 204" : r.error().text.c_str());
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") return Once(argv[2], std::atoi(argv[3]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_bench CORE [--pairs N] [--fresh N] [benchmark flags]\n");
    return 2;
  }
  const std::string core = argv[1];
  int pairs = 200, fresh = 20;
  std::vector<char*> rest = {argv[0]};
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--pairs" && i + 1 < argc) {
      pairs = std::atoi(argv[++i]);
    } else if (std::string(argv[i]) == "--fresh" && i + 1 < argc) {
      fresh = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/wexo-check-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();

  // One site and one core for each delay.
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(0),
                                              std::chrono::milliseconds(20)};
  std::vector<pid_t> cores;
  std::vector<int> ports;
  for (std::chrono::milliseconds delay : delays) {
    int site_port;
    int site_fd = bench::ListenLoopback(&site_port);
    std::thread([site_fd, delay] { bench::Serve204(site_fd, delay); }).detach();
    const std::string outbound = R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                                 std::to_string(site_port) + R"("},"tag":"proxy"})";
    double ms;
    auto [pid, port] = bench::StartCore(
        core, std::string(dir) + "/core-" + std::to_string(delay.count()) + ".json", outbound, &ms);
    cores.push_back(pid);
    ports.push_back(port);
  }

  std::printf("Figures in pairs (%d each, the order alternating), one core per site:\n\n", pairs);
  std::printf(
      "| site answers after | figure ours / libcurl, median (ms) | ours - libcurl: mean, "
      "median, min, max (ms) | pairs within 1 ms | wall per check ours / libcurl, median (ms) "
      "|\n|---|---|---|---|---|\n");
  for (size_t d = 0; d < std::size(delays); ++d) {
    std::vector<double> figure[2], wall[2], diff;
    for (int i = 0; i < pairs; ++i) {
      double got[2];
      for (int k = 0; k < 2; ++k) {
        const int which = (i + k) % 2;
        auto t0 = Clock::now();
        Result<check::Response> r =
            kClients[which].get(check::kCheckUrl, ports[d], check::kDefaultLimit);
        wall[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 204) {
          std::fprintf(stderr, "%s: %s\n", kClients[which].name,
                       r ? "not 204" : r.error().text.c_str());
          return 1;
        }
        got[which] = static_cast<double>(r->latency_ms);
        figure[which].push_back(got[which]);
      }
      diff.push_back(got[0] - got[1]);
    }
    const long within =
        std::count_if(diff.begin(), diff.end(), [](double x) { return x * x <= 1; });
    const double mean = std::accumulate(diff.begin(), diff.end(), 0.0) / static_cast<double>(pairs);
    std::printf(
        "| %lld ms | %.0f / %.0f | %+.2f, %+.0f, %+.0f, %+.0f | %ld of %d | %.3f / %.3f |\n",
        static_cast<long long>(delays[d].count()), Median(figure[0]), Median(figure[1]), mean,
        Median(diff), *std::min_element(diff.begin(), diff.end()),
        *std::max_element(diff.begin(), diff.end()), within, pairs, Median(wall[0]),
        Median(wall[1]));
  }

  std::printf(
      "\nThe first check of a fresh process (median of %d processes, the site answering at "
      "once):\n\n"
      "| client | wall (ms) | CPU (ms) | resident memory added (KiB) | peak resident (KiB) | "
      "shared libraries loaded |\n|---|---|---|---|---|---|\n",
      fresh);
  for (const Client& c : kClients) {
    Fresh f = RunFresh(c.name, ports[0], fresh);
    std::printf("| %s | %.2f | %.2f | %.0f | %.0f | %.0f |\n", c.name, Median(f.wall_ms),
                Median(f.cpu_ms), Median(f.rss_growth_kib), Median(f.peak_kib),
                Median(f.libraries));
  }
  std::printf("\n");
  std::fflush(stdout);

  g_proxy_port = ports[0];
  for (const Client& c : kClients) {
    benchmark::RegisterBenchmark((std::string("BM_Check/") + c.name).c_str(), BM_Check, c.get)
        ->Unit(benchmark::kMicrosecond);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  std::printf("Time and CPU per check, the site answering at once:\n\n```\n");
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("```\n");
  benchmark::Shutdown();

  for (pid_t pid : cores) bench::KillAndReap(pid);
  std::filesystem::remove_all(dir);
  return 0;
}
