#include "internal/check/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace check {
namespace {

Error Unavailable(const char* cause) {
  return Error{std::string("HTTP client unavailable: ") + (cause ? cause : "unknown error")};
}

// Points `*fn` at the symbol `name`; false if the library lacks it.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

Result<CurlApi> Open(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return Unavailable(dlerror());
  CurlApi api{};
  if (!Resolve(library, "curl_global_init", &api.global_init) ||
      !Resolve(library, "curl_easy_init", &api.easy_init) ||
      !Resolve(library, "curl_easy_setopt", &api.easy_setopt) ||
      !Resolve(library, "curl_easy_perform", &api.easy_perform) ||
      !Resolve(library, "curl_easy_getinfo", &api.easy_getinfo) ||
      !Resolve(library, "curl_easy_cleanup", &api.easy_cleanup) ||
      !Resolve(library, "curl_easy_strerror", &api.easy_strerror)) {
    Error error = Unavailable(dlerror());
    dlclose(library);
    return error;
  }
  // curl_global_init is not thread-safe; the caller runs this under a once flag.
  CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    Error error = Unavailable(api.easy_strerror(code));
    dlclose(library);
    return error;
  }
  return api;
}

struct Loaded {
  std::once_flag once;
  std::optional<Result<CurlApi>> api;
};

}  // namespace

const char* CurlLibraryName() {
#ifdef __APPLE__
  // macOS's dlopen looks for a bare file name in the working directory, among other folders,
  // before the system's: name the system's copy.
  return "/usr/lib/libcurl.4.dylib";
#else
  // glibc's dlopen looks for a bare file name only in the loader's own folders.
  return "libcurl.so.4";
#endif
}

Result<const CurlApi*> LoadCurl(std::string_view name) {
  static std::mutex mutex;
  // Never destroyed: checks may still be running on other threads while the process exits.
  static auto* loaded = new std::map<std::string, Loaded, std::less<>>;
  Loaded* entry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    entry = &(*loaded)[std::string(name)];  // map nodes never move
  }
  std::call_once(entry->once, [&] { entry->api = Open(std::string(name)); });
  if (!*entry->api) return entry->api->error();
  return &**entry->api;
}

}  // namespace check
