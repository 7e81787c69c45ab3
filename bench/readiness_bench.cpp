// What a start pays for knowing whose listener it reached, and for keeping a record of each core:
// both run for every TEST.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/platform/listener_owner.h"
#include "internal/xray/host_records.h"

namespace {

using bench::ListenLoopback;

void BM_ListenerOn(benchmark::State& state) {
  int port = 0;
  const int fd = ListenLoopback(&port);
  for (auto _ : state) {
    Result<platform::Listener> who = platform::ListenerOn(port, getpid());
    if (!who || *who != platform::Listener::kChild) state.SkipWithError("not found");
  }
  close(fd);
}
BENCHMARK(BM_ListenerOn);

void BM_RecordAndForgetCore(benchmark::State& state) {
  char dir[] = "/tmp/wexo-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  xray::HostRecords records(dir);
  const std::vector<std::string> argv = {"/x/bin/xray", "-c", "/x/config/config_test_1.json"};
  for (auto _ : state) {
    records.Record(getpid(), xray::CoreKind::kTest, argv);
    records.Forget(getpid());
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}
BENCHMARK(BM_RecordAndForgetCore);

}  // namespace

BENCHMARK_MAIN();
