#include "internal/check/curl_library.h"

#include <map>
#include <mutex>
#include <string>

#include "internal/base/no_destructor.h"
#include "internal/platform/shared_library.h"

namespace check {
namespace {

Error Unavailable(const std::string& cause) { return Error{"HTTP client unavailable: " + cause}; }

// Points `*fn` at the symbol `name`; false if the library lacks it.
template <typename Fn>
bool Resolve(platform::LibraryHandle library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(platform::FindSymbol(library, name));
  return *fn != nullptr;
}

// What is known of one library name. Only success is kept: a failure may have been passing (no
// descriptor or memory left for the loader, an initialisation that ran short), and trying again
// costs little next to an HTTP request.
struct Library {
  platform::LibraryHandle handle = nullptr;  // opened, and every entry point found
  CurlApi api{};
  bool initialised = false;  // curl_global_init succeeded
};

Result<void> Open(const std::string& name, Library* library) {
  Result<platform::LibraryHandle> opened = platform::OpenLibrary(name);
  if (!opened) return Unavailable(opened.error().text);
  platform::LibraryHandle handle = *opened;
  CurlApi& api = library->api;
  if (!Resolve(handle, "curl_global_init", &api.global_init) ||
      !Resolve(handle, "curl_easy_init", &api.easy_init) ||
      !Resolve(handle, "curl_easy_setopt", &api.easy_setopt) ||
      !Resolve(handle, "curl_easy_perform", &api.easy_perform) ||
      !Resolve(handle, "curl_easy_getinfo", &api.easy_getinfo) ||
      !Resolve(handle, "curl_easy_cleanup", &api.easy_cleanup) ||
      !Resolve(handle, "curl_easy_strerror", &api.easy_strerror)) {
    Error error = Unavailable(platform::LibraryError());
    platform::CloseLibrary(handle);
    return error;
  }
  library->handle = handle;
  return {};
}

// Loads and initialises `name` as far as an earlier call did not; the caller holds the lock.
Result<void> Complete(const std::string& name, Library* library) {
  if (!library->handle) {
    if (Result<void> opened = Open(name, library); !opened) return opened;
  }
  if (!library->initialised) {
    // A libcurl whose initialisation failed stays loaded: it may have set up libraries of its own
    // (TLS) that must not be unloaded under it, and the next call tries the initialisation again.
    CURLcode code = library->api.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return Unavailable(library->api.easy_strerror(code));
    library->initialised = true;
  }
  return {};
}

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
  // One lock for every name: curl_global_init is not thread-safe in older libcurl versions.
  static std::mutex mutex;
  // Checks may still be running on other threads while the process exits.
  static sys::NoDestructor<std::map<std::string, Library, std::less<>>> libraries;
  std::lock_guard<std::mutex> lock(mutex);
  auto entry = libraries->try_emplace(std::string(name)).first;
  if (Result<void> loaded = Complete(entry->first, &entry->second); !loaded) {
    return loaded.error();
  }
  return &entry->second.api;  // map nodes never move, and a loaded entry never changes
}

}  // namespace check
