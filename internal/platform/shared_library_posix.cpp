#include <dlfcn.h>

#include "internal/platform/shared_library.h"

namespace platform {

Result<LibraryHandle> OpenLibrary(const std::string& name) {
  LibraryHandle handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error{LibraryError()};
  return handle;
}

void* FindSymbol(LibraryHandle library, const char* name) { return ::dlsym(library, name); }

std::string LibraryError() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

void CloseLibrary(LibraryHandle library) { ::dlclose(library); }

}  // namespace platform
