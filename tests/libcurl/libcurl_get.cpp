#include "tests/libcurl/libcurl_get.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/sys.h"

namespace libcurl {
namespace {

// The libcurl entry points the check uses.
struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// libcurl on this system, for dlopen: the system's copy, wherever the process is started from.
const char* LibraryName() {
#ifdef __APPLE__
  return "/usr/lib/libcurl.4.dylib";
#else
  return "libcurl.so.4";
#endif
}

Error Unavailable(const char* cause) {
  return Error{std::string("libcurl unavailable: ") + (cause ? cause : "unknown error")};
}

// Points `*fn` at the symbol `name`; false if the library lacks it.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return *fn != nullptr;
}

// The loaded library, once loaded and initialised; never unloaded. Only success is kept.
std::mutex load_mutex;
Api loaded_api{};
bool loaded = false;

Result<void> LoadLocked() {
  if (loaded) return {};
  void* handle = ::dlopen(LibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Unavailable(::dlerror());
  if (!Resolve(handle, "curl_global_init", &loaded_api.global_init) ||
      !Resolve(handle, "curl_easy_init", &loaded_api.easy_init) ||
      !Resolve(handle, "curl_easy_setopt", &loaded_api.easy_setopt) ||
      !Resolve(handle, "curl_easy_perform", &loaded_api.easy_perform) ||
      !Resolve(handle, "curl_easy_getinfo", &loaded_api.easy_getinfo) ||
      !Resolve(handle, "curl_easy_cleanup", &loaded_api.easy_cleanup) ||
      !Resolve(handle, "curl_easy_strerror", &loaded_api.easy_strerror)) {
    return Unavailable(::dlerror());
  }
  // A libcurl whose initialisation failed stays loaded: it may have set up libraries of its own.
  if (CURLcode code = loaded_api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Unavailable(loaded_api.easy_strerror(code));
  }
  loaded = true;
  return {};
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Api* curl = nullptr;
  CURL* handle = nullptr;
  // The response being read names a new location.
  bool location = false;
  // A callback ended the transfer at the final response's headers.
  bool stopped = false;
  // The status of the last response whose headers are complete, and when they were.
  long status = 0;
  std::chrono::steady_clock::time_point headers_at{};
  // Why a socket could not be opened.
  int socket_errno = 0;
  char errors[CURL_ERROR_SIZE] = {};
};

// libcurl leaves its sockets inheritable, and a proxy core may be started on another thread
// while a check runs. libcurl reports a socket it did not get as a failure to connect; the errno
// kept here names the real cause (no descriptor left, say).
curl_socket_t OpenSocket(void* transfer, curlsocktype, curl_sockaddr* address) {
  int fd = platform::SocketCloexec(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    static_cast<Transfer*>(transfer)->socket_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Whether `line` is a Location header with a value, which libcurl follows.
bool NamesLocation(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  return line.substr(kName.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// libcurl hands over every header line of every response, redirects and interim (1xx) responses
// included, each response's ending with an empty line. The final response's empty line is where
// the check has what it needs: the transfer ends there, without waiting for a body that may be
// late, cut short or malformed.
size_t OnHeader(char* data, size_t, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string_view line(data, count);
  if (line.starts_with("HTTP/")) {  // the status line of the next response
    transfer->location = false;
    return count;
  }
  if (line != "\r\n" && line != "\n") {
    if (NamesLocation(line)) transfer->location = true;
    return count;
  }
  transfer->headers_at = std::chrono::steady_clock::now();
  long status = 0;
  transfer->curl->easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  transfer->status = status;
  const bool interim = status < 200;
  const bool redirect = status >= 300 && status < 400 && transfer->location;
  if (interim || redirect) return count;
  transfer->stopped = true;
  return 0;  // any other count ends the transfer
}

// libcurl hands over the body of the response it ends with only, after that response's head.
// OnHeader ends the transfer before, unless it took the head for a redirect that libcurl then did
// not follow: the first body byte ends it then.
size_t OnBody(char*, size_t, size_t count, void* transfer) {
  if (count > 0) static_cast<Transfer*>(transfer)->stopped = true;
  return 0;
}

// Sets every option of one GET; the first option libcurl rejects is the error.
CURLcode Configure(const std::string& url, const std::string& proxy, long limit_ms,
                   Transfer* transfer) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = transfer->curl->easy_setopt(transfer->handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer->errors);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides no_proxy in the environment: every host goes through the proxy.
  set(CURLOPT_NOPROXY, "");
  // Offer no authentication method but "none"; libcurl would offer GSS-API too.
  set(CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_NONE));
  set(CURLOPT_TIMEOUT_MS, limit_ms);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // Timeouts without SIGALRM, which is process-wide and unsafe with threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(transfer));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(transfer));
  // Also keeps libcurl from writing a body to standard output, its default.
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer));
  return code;
}

// The error of a transfer that ended without the final response's headers.
Error Failure(const Transfer& transfer, CURLcode code) {
  if (transfer.socket_errno != 0) return platform::SysError("socket", "", transfer.socket_errno);
  return Error{transfer.errors[0] ? transfer.errors : transfer.curl->easy_strerror(code)};
}

Result<check::Response> Perform(const Api& curl, CURL* handle, const std::string& url,
                                int64_t proxy_port, std::chrono::milliseconds limit) {
  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = handle;
  std::string proxy = "socks5h://127.0.0.1:" + std::to_string(proxy_port);
  // A timeout of 0 would mean none at all.
  long limit_ms = static_cast<long>(std::max<int64_t>(limit.count(), 1));
  CURLcode code = Configure(url, proxy, limit_ms, &transfer);
  if (code != CURLE_OK) return Error{curl.easy_strerror(code)};

  auto start = std::chrono::steady_clock::now();
  code = curl.easy_perform(handle);
  auto end = std::chrono::steady_clock::now();

  if (transfer.stopped) {
    end = transfer.headers_at;
  } else if (code != CURLE_OK) {
    return Failure(transfer, code);
  } else {
    // libcurl finished without OnHeader seeing the end of a final head: the connection ended
    // inside the head, after the status line, which libcurl accepts; or a redirect that libcurl
    // did not follow ended without a body.
    code = curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (code != CURLE_OK) return Error{curl.easy_strerror(code)};
  }
  check::Response response;
  response.status = transfer.status;
  response.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return response;
}

}  // namespace

Result<void> Load() {
  std::lock_guard<std::mutex> lock(load_mutex);
  return LoadLocked();
}

Result<check::Response> Get(std::string_view url, int64_t proxy_port,
                            std::chrono::milliseconds limit) {
  std::string prefix = "Get \"" + std::string(url) + "\": ";
  if (proxy_port < 1 || proxy_port > 65535) {
    return Error{prefix + "invalid proxy port " + std::to_string(proxy_port)};
  }
  if (Result<void> ready = Load(); !ready) return Wrap(prefix, ready.error());
  CURL* handle = loaded_api.easy_init();
  if (!handle) return Error{prefix + "cannot create a transfer"};
  Result<check::Response> response =
      Perform(loaded_api, handle, std::string(url), proxy_port, limit);
  loaded_api.easy_cleanup(handle);
  if (!response) return Wrap(prefix, response.error());
  return response;
}

}  // namespace libcurl
