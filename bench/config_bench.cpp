// The core configuration from outbounds of 1 KB, 100 KB and 10 MB, against the same outbound
// parsed and written indented with sorted keys by RapidJSON and by nlohmann/json. Bytes per
// second are of the outbound (the input). The parse-only and write-only figures show where the
// time goes.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/outbound_gen.h"
#include "bench/rapidjson_sort.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/xray/core_config.h"

namespace {

const std::string& Outbound(int64_t size) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end())
    it = cache.emplace(size, bench::MakeOutbound(static_cast<size_t>(size))).first;
  return it->second;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
}

void Finish(benchmark::State& state, const std::string& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["input_bytes"] = static_cast<double>(in.size());
}

void BM_Ours(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  for (auto _ : state) {
    Result<std::string> cfg = xray::generateConfig(1080, in);
    if (!cfg) state.SkipWithError(cfg.error().text.c_str());
    benchmark::DoNotOptimize(cfg);
  }
  Finish(state, in);
}
BENCHMARK(BM_Ours)->Apply(Sizes);

void BM_RapidJson(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(in.data(), in.size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    bench::SortKeys(doc);
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buf);
    writer.SetIndent(' ', 2);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buf.GetString());
  }
  Finish(state, in);
}
BENCHMARK(BM_RapidJson)->Apply(Sizes);

void BM_Nlohmann(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  for (auto _ : state) {
    // Objects are std::map: the keys come out sorted.
    std::string out = nlohmann::json::parse(in).dump(2);
    benchmark::DoNotOptimize(out);
  }
  Finish(state, in);
}
BENCHMARK(BM_Nlohmann)->Apply(Sizes);

void BM_OursParseOnly(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  for (auto _ : state) {
    Result<json::Document> doc = json::Parse(in);
    benchmark::DoNotOptimize(doc);
  }
  Finish(state, in);
}
BENCHMARK(BM_OursParseOnly)->Apply(Sizes);

void BM_OursWriteOnly(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  Result<json::Document> doc = json::Parse(in);
  if (!doc) {
    state.SkipWithError(doc.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    std::string out;
    Result<void> r = json::AppendIndented(out, *doc, 2);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  Finish(state, in);
}
BENCHMARK(BM_OursWriteOnly)->Apply(Sizes);

void BM_RapidJsonParseOnly(benchmark::State& state) {
  const std::string& in = Outbound(state.range(0));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(in.data(), in.size());
    benchmark::DoNotOptimize(doc.IsObject());
  }
  Finish(state, in);
}
BENCHMARK(BM_RapidJsonParseOnly)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
