// libcurl, loaded at run time: linking it would load some thirty shared libraries at every start
// of the host, and most starts never make an HTTP request.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "internal/base/result.h"

namespace check {

// The libcurl entry points the HTTP check uses.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// libcurl on this platform, for dlopen: the system's copy, wherever the host is started from.
const char* CurlLibraryName();

// The library `name` (CurlLibraryName() unless a test names another), loaded and globally
// initialised on the first successful call for that name; later calls return the same entry
// points. A failure is not remembered: the next call tries again, so a passing shortage (say, of
// descriptors) does not outlast itself. A loaded library is never unloaded. Thread-safe; calls
// block while another call loads.
// Error: "HTTP client unavailable: <loader text>", e.g. "HTTP client unavailable: libcurl.so.4:
// cannot open shared object file: No such file or directory".
Result<const CurlApi*> LoadCurl(std::string_view name = CurlLibraryName());

}  // namespace check
