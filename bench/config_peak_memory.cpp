// Peak memory of turning one outbound (10 MB by default) into an indented document with sorted
// keys: ours (generateConfig: parse, document, written configuration), RapidJSON and nlohmann/json.
//
//   config_peak_memory [OUTBOUND_BYTES]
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/outbound_gen.h"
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

void SortKeys(rapidjson::Value& v) {
  if (v.IsObject()) {
    std::sort(v.MemberBegin(), v.MemberEnd(), [](const auto& a, const auto& b) {
      return std::string_view(a.name.GetString(), a.name.GetStringLength()) <
             std::string_view(b.name.GetString(), b.name.GetStringLength());
    });
    for (auto& m : v.GetObject()) SortKeys(m.value);
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) SortKeys(e);
  }
}

size_t RapidJson(const std::string& in) {
  rapidjson::Document doc;
  doc.Parse(in.data(), in.size());
  SortKeys(doc);
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buf);
  writer.SetIndent(' ', 2);
  doc.Accept(writer);
  return buf.GetSize();
}

size_t Nlohmann(const std::string& in) { return nlohmann::json::parse(in).dump(2).size(); }

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10 << 20;
  const std::string in = bench::MakeOutbound(size);
  struct Lib {
    const char* name;
    size_t (*run)(const std::string&);
  } libs[] = {{"ours (generateConfig)", Ours}, {"RapidJSON", RapidJson}, {"nlohmann/json", Nlohmann}};

  std::printf("outbound: %zu bytes\n\n", in.size());
  std::printf("| library | output bytes | peak heap | heap / input | peak RSS growth | RSS / input |\n");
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
