// Peak memory of turning one outbound (10 MB by default) into an indented document with sorted
// keys: ours (generateConfig: parse, document, written configuration), RapidJSON and nlohmann/json.
//
//   config_peak_memory [--pretty] [OUTBOUND_BYTES]
//
// The outbound is compact JSON, as a browser extension sends it, or with --pretty indented by two
// spaces, as an editor saves it.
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

#include "bench/outbound_gen.h"
#include "bench/rapidjson_sort.h"
#include "internal/xray/manager.h"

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

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  bool pretty = false;
  size_t size = 10 << 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pretty") == 0) {
      pretty = true;
    } else {
      size = std::strtoull(argv[i], nullptr, 10);
    }
  }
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
