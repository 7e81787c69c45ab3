// Peak memory of turning one outbound (10 MB by default) into an indented document with sorted
// keys: ours (generateConfig: parse, document, written configuration), RapidJSON and nlohmann/json.
//
//   config_peak_memory [--pretty] [OUTBOUND_BYTES]
//   config_peak_memory --group N [OUTBOUND_BYTES]
//
// The outbound is compact JSON, as a browser extension sends it, or with --pretty indented by two
// spaces, as an editor saves it. With --group, the configuration of a core shared by N tests of
// such outbounds, as a shared start writes it (each outbound judged, then written to the file one
// at a time), beside the way the host once made it (every document parsed and held, copied for
// the group and for the writer, and the whole text built before it was written).
//
// Two figures per library, both above what was in use before the call (the input is not counted):
// - heap: the most bytes live at once in malloc and friends (usable sizes), counted by wrapping
//   glibc's allocator, so containers, strings and RapidJSON's pools are all seen;
// - RSS: the growth of the peak resident set (VmHWM, reset through /proc/self/clear_refs), with
//   large blocks always mapped (fixed mmap threshold), so freed memory leaves the process.
// Linux with glibc only.

#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/outbound_gen.h"
#include "bench/rapidjson_sort.h"
#include "internal/json/reader.h"
#include "internal/xray/core_config.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

size_t live = 0;
size_t peak = 0;

void* Counted(void* p) {
  if (p) {
    live += malloc_usable_size(p);
    peak = std::max(peak, live);
  }
  return p;
}

void Uncount(void* p) {
  if (p) live -= malloc_usable_size(p);
}

}  // namespace

extern "C" {
void* malloc(size_t n) noexcept { return Counted(__libc_malloc(n)); }
void free(void* p) noexcept {
  Uncount(p);
  __libc_free(p);
}
void* calloc(size_t n, size_t size) noexcept { return Counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) noexcept {
  const size_t old = p ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q || n == 0) {
    live -= old;
    Counted(q);
  }
  return q;
}
void* memalign(size_t align, size_t n) noexcept { return Counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

size_t Ours(const std::string& in) {
  Result<std::string> cfg = xray::generateConfig(1080, in);
  if (!cfg) {
    std::fprintf(stderr, "generateConfig: %s\n", cfg.error().text.c_str());
    std::exit(1);
  }
  return cfg->size();
}

size_t RapidJson(const std::string& in) {
  rapidjson::Document doc;
  doc.Parse(in.data(), in.size());
  bench::SortKeys(doc);
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buf);
  writer.SetIndent(' ', 2);
  doc.Accept(writer);
  return buf.GetSize();
}

size_t Nlohmann(const std::string& in) { return nlohmann::json::parse(in).dump(2).size(); }

}  // namespace

// A pretty-printed outbound of about `bytes` bytes.
std::string PrettyOutbound(size_t bytes) {
  const std::string sample = bench::MakeOutbound(100 << 10);
  const double growth =
      static_cast<double>(nlohmann::json::parse(sample).dump(2).size()) / sample.size();
  return nlohmann::json::parse(bench::MakeOutbound(static_cast<size_t>(bytes / growth))).dump(2);
}

// The heap above what was in use before `run`, at its peak.
template <typename Run>
size_t PeakHeapOf(Run run) {
  malloc_trim(0);
  const size_t live_before = live;
  peak = live;
  run();
  return peak - live_before;
}

int Group(size_t members, size_t size) {
  std::vector<std::string> raw;
  for (size_t k = 0; k < members; ++k) raw.push_back(bench::MakeOutbound(size));
  const std::vector<std::string_view> outbounds(raw.begin(), raw.end());
  std::vector<int64_t> ports;
  size_t input = 0;
  for (size_t k = 0; k < members; ++k) {
    ports.push_back(static_cast<int64_t>(20000 + k));
    input += raw[k].size();
  }
  FILE* sink = std::fopen("/dev/null", "we");
  if (sink == nullptr) return 1;
  size_t written = 0;
  const size_t now = PeakHeapOf([&] {
    for (std::string_view o : outbounds) {
      Result<json::Document> doc = json::Parse(o);
      if (!doc || !xray::Shareable(*doc)) std::exit(1);
    }
    Result<void> made = xray::generateSharedConfig(ports, outbounds, [&](std::string_view part) {
      written += std::fwrite(part.data(), 1, part.size(), sink);
      return Result<void>();
    });
    if (!made) std::exit(1);
  });
  std::fclose(sink);
  const size_t before = PeakHeapOf([&] {
    std::vector<json::Document> docs;
    for (std::string_view o : outbounds) docs.push_back(*json::Parse(o));
    std::vector<json::Document> group = docs;
    std::vector<json::Document> copy = group;
    Result<std::string> text = xray::generateSharedConfig(ports, outbounds);
    if (!text) std::exit(1);
  });
  std::printf("group: %zu outbounds of %zu bytes, %zu bytes in all, compact\n\n", members,
              raw[0].size(), input);
  std::printf("| shared start | configuration bytes | peak heap | heap / input |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| one outbound at a time, written as it is made | %zu | %.1f MB | %.2fx |\n",
              written, now / 1e6, static_cast<double>(now) / static_cast<double>(input));
  std::printf(
      "| every document held (twice copied), the whole text built | %zu | %.1f MB | %.2fx |\n",
      written, before / 1e6, static_cast<double>(before) / static_cast<double>(input));
  return 0;
}

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  bool pretty = false;
  size_t size = 10 << 20;
  size_t group = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pretty") == 0) {
      pretty = true;
    } else if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      group = std::strtoull(argv[++i], nullptr, 10);
    } else {
      size = std::strtoull(argv[i], nullptr, 10);
    }
  }
  if (group > 0) return Group(group, size);
  const std::string in = pretty ? PrettyOutbound(size) : bench::MakeOutbound(size);
  struct Lib {
    const char* name;
    size_t (*run)(const std::string&);
  } libs[] = {
      {"ours (generateConfig)", Ours}, {"RapidJSON", RapidJson}, {"nlohmann/json", Nlohmann}};

  std::printf("outbound: %zu bytes, %s\n\n", in.size(), pretty ? "indented" : "compact");
  std::printf(
      "| library | output bytes | peak heap | heap / input | peak RSS growth | RSS / input |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Lib& lib : libs) {
    malloc_trim(0);
    const bool rss_ok = ResetPeakRss();
    const long rss_before = StatusKb("VmRSS");
    const size_t live_before = live;
    peak = live;
    const size_t out = lib.run(in);
    const double heap = static_cast<double>(peak - live_before);
    const double rss = rss_ok ? (StatusKb("VmHWM") - rss_before) * 1024.0 : -1;
    std::printf("| %s | %zu | %.1f MB | %.2fx | %.1f MB | %.2fx |\n", lib.name, out, heap / 1e6,
                heap / in.size(), rss / 1e6, rss / in.size());
  }
  return 0;
}
