#include "internal/check/http_check.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/sys.h"
#include "internal/check/curl_library.h"

namespace check {
namespace {

// libcurl leaves its sockets inheritable, and a proxy core may be started on another thread
// while a check runs.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = sys::SocketCloexec(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct Transfer {
  bool stopped = false;  // the write callback ended the transfer
  char errors[CURL_ERROR_SIZE] = {};
};

// Body bytes arrive only after the final response's headers (libcurl skips the bodies of
// redirects it follows), so the first of them is the moment to stop.
size_t StopAtBody(char*, size_t, size_t count, void* transfer) {
  if (count > 0) static_cast<Transfer*>(transfer)->stopped = true;
  return 0;
}

// Sets every option of one GET; the first option libcurl rejects is the error.
CURLcode Configure(const CurlApi& curl, CURL* handle, const std::string& url,
                   const std::string& proxy, long limit_ms, Transfer* transfer) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl.easy_setopt(handle, option, value);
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
  set(CURLOPT_WRITEFUNCTION, &StopAtBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer));
  return code;
}

Result<Response> Perform(const CurlApi& curl, CURL* handle, const std::string& url,
                         int64_t proxy_port, std::chrono::milliseconds limit) {
  Transfer transfer;
  std::string proxy = "socks5h://127.0.0.1:" + std::to_string(proxy_port);
  // A timeout of 0 would mean none at all.
  long limit_ms = static_cast<long>(std::max<int64_t>(limit.count(), 1));
  CURLcode code = Configure(curl, handle, url, proxy, limit_ms, &transfer);
  if (code != CURLE_OK) return Error{curl.easy_strerror(code)};

  auto start = std::chrono::steady_clock::now();
  code = curl.easy_perform(handle);
  auto elapsed = std::chrono::steady_clock::now() - start;

  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
    return Error{transfer.errors[0] ? transfer.errors : curl.easy_strerror(code)};
  }
  Response response;
  code = curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (code != CURLE_OK) return Error{curl.easy_strerror(code)};
  response.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return response;
}

}  // namespace

Result<Response> Get(std::string_view url, int64_t proxy_port, std::chrono::milliseconds limit) {
  return GetWithLibrary(CurlLibraryName(), url, proxy_port, limit);
}

Result<Response> GetWithLibrary(std::string_view library, std::string_view url, int64_t proxy_port,
                                std::chrono::milliseconds limit) {
  std::string prefix = "Get \"" + std::string(url) + "\": ";
  if (proxy_port < 1 || proxy_port > 65535) {
    return Error{prefix + "invalid proxy port " + std::to_string(proxy_port)};
  }
  Result<const CurlApi*> curl = LoadCurl(library);
  if (!curl) return Wrap(prefix, curl.error());
  CURL* handle = (*curl)->easy_init();
  if (!handle) return Error{prefix + "cannot create a transfer"};
  Result<Response> response = Perform(**curl, handle, std::string(url), proxy_port, limit);
  (*curl)->easy_cleanup(handle);
  if (!response) return Wrap(prefix, response.error());
  return response;
}

}  // namespace check
