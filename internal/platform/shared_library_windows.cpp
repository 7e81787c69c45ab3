#include <string_view>

#include "internal/platform/shared_library.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

// The loader's last failure on this thread, as dlerror keeps it: read once, then gone.
thread_local std::string last_error;

void Failed(std::string_view what) {
  last_error = std::string(what) + ": " + win32::SystemText(::GetLastError());
}

// Whether `name` is a bare file name, for the loader to search for, rather than a path.
bool IsBareName(std::string_view name) {
  return name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

// A bare name is looked for in the executable's folder, the system's folders and the folders
// added for this process, never in the current folder or along PATH, where anyone could leave a
// library of that name. A path is made absolute, and the libraries it depends on are looked for
// in its own folder first.
Result<LibraryHandle> OpenLibrary(const std::string& name) {
  std::wstring path = win32::Wide(name);
  DWORD flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (!IsBareName(name)) {
    // The first call gives the size with the final null, the second the length without it.
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD n = size > 0 ? ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr) : 0;
    if (n > 0 && n < size) {
      full.resize(n);
      path = std::move(full);
      flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    }
  }
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, flags);
  if (module == nullptr) {
    Failed(name);
    return Error{LibraryError()};
  }
  return reinterpret_cast<LibraryHandle>(module);
}

void* FindSymbol(LibraryHandle library, const char* name) {
  FARPROC entry = ::GetProcAddress(static_cast<HMODULE>(library), name);
  if (entry == nullptr) {
    Failed(name);
    return nullptr;
  }
  return reinterpret_cast<void*>(entry);
}

std::string LibraryError() {
  if (last_error.empty()) return "unknown error";
  std::string text = std::move(last_error);
  last_error.clear();
  return text;
}

void CloseLibrary(LibraryHandle library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace platform
