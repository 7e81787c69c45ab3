// Libraries loaded at run time, and the entry points found in them.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace platform {

// An opaque loaded library; nullptr holds none.
using LibraryHandle = void*;

// Loads `name` (a path, or a file name the system's loader searches for) with every symbol bound
// at once and none of them visible to other libraries. Error: the loader's own text ("libx.so:
// cannot open shared object file: No such file or directory"), or "unknown error".
Result<LibraryHandle> OpenLibrary(const std::string& name);

// The entry point `name` of `library`; nullptr when the library lacks it (LibraryError says why).
void* FindSymbol(LibraryHandle library, const char* name);

// The loader's text for its last failure on this thread; "unknown error" when it has none.
std::string LibraryError();

// Unloads `library`, which must not be used afterwards.
void CloseLibrary(LibraryHandle library);

}  // namespace platform
