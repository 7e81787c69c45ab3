// The record codec on the hot path of every request and reply: EncodeMessage for typical replies
// and DecodeMessage for typical requests.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/messaging/record.h"

namespace {

// The outbound of a START request, about 300 bytes as a browser sends it.
constexpr char kStartRequest[] =
    R"({"id":"12346","cmd":"START","config":{"protocol":"vless","tag":"proxy","settings":{"vnext":)"
    R"([{"address":"node-0001.example.net","port":443,"users":[{"id":)"
    R"("b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
    R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":)"
    R"("node-0001.example.net","fingerprint":"chrome"}}}})";

void BM_EncodePingReply(benchmark::State& state) {
  messaging::Message m;
  m.Id = "12345";
  m.Cmd = "PING";
  m.Status = "pong";
  m.Data = std::string("pong");
  for (auto _ : state) {
    Result<std::string> body = messaging::EncodeMessage(m);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodePingReply);

void BM_EncodeStartReply(benchmark::State& state) {
  messaging::Message m;
  m.Id = "12346";
  m.Cmd = "START";
  m.Status = "ok";
  m.Data = int64_t{40123};
  for (auto _ : state) {
    Result<std::string> body = messaging::EncodeMessage(m);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeStartReply);

void BM_EncodeErrorReply(benchmark::State& state) {
  messaging::Message m;
  m.Id = "12347";
  m.Cmd = "TEST";
  m.Status = "error";
  m.Error = "invalid outbound json: invalid character 'x' looking for beginning of value";
  for (auto _ : state) {
    Result<std::string> body = messaging::EncodeMessage(m);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeErrorReply);

void BM_DecodePing(benchmark::State& state) {
  const std::string body = R"({"id":"12345","cmd":"PING"})";
  for (auto _ : state) {
    Result<messaging::Message> m = messaging::DecodeMessage(body);
    if (!m) state.SkipWithError(m.error().text.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePing);

void BM_DecodeStart(benchmark::State& state) {
  const std::string body = kStartRequest;
  for (auto _ : state) {
    Result<messaging::Message> m = messaging::DecodeMessage(body);
    if (!m) state.SkipWithError(m.error().text.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeStart);

}  // namespace

BENCHMARK_MAIN();
