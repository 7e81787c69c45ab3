# Cross-compiles for macOS with Zig, whose clang comes with macOS's C headers, its own libc++ and
# a Mach-O linker. scripts/macos-build uses it:
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DWEXO_ZIG=/path/to/zig \
#         -DWEXO_ZIG_TARGET=aarch64-macos -S . -B build/macos-aarch64
# WEXO_ZIG_TARGET is aarch64-macos or x86_64-macos, without a version: the minimum macOS version
# is CMAKE_OSX_DEPLOYMENT_TARGET, which the top CMakeLists.txt sets.
# Zig keeps its caches in ZIG_GLOBAL_CACHE_DIR and ZIG_LOCAL_CACHE_DIR (default ~/.cache/zig).

set(WEXO_ZIG "zig" CACHE FILEPATH "The zig executable")
set(WEXO_ZIG_TARGET "aarch64-macos" CACHE STRING "Zig's target: aarch64-macos or x86_64-macos")
# Checks of the compiler run in projects of their own; they need these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WEXO_ZIG WEXO_ZIG_TARGET)

if(WEXO_ZIG_TARGET MATCHES "^aarch64-macos$")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(WEXO_ZIG_TARGET MATCHES "^x86_64-macos$")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "WEXO_ZIG_TARGET: expected aarch64-macos or x86_64-macos, got '${WEXO_ZIG_TARGET}'")
endif()
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is not set (e.g. -DCMAKE_OSX_DEPLOYMENT_TARGET=13.3)")
endif()
set(_wexo_target "${WEXO_ZIG_TARGET}.${CMAKE_OSX_DEPLOYMENT_TARGET}")

# The compiler as a list: the executable, then arguments it always needs.
set(CMAKE_C_COMPILER "${WEXO_ZIG}" cc -target "${_wexo_target}")
set(CMAKE_CXX_COMPILER "${WEXO_ZIG}" c++ -target "${_wexo_target}")

# CMake learns the compiler's ABI by linking with -Wl,-v, which Zig refuses; both targets are
# 64-bit little-endian.
foreach(lang C CXX)
  set(CMAKE_${lang}_ABI_COMPILED TRUE)
  set(CMAKE_${lang}_SIZEOF_DATA_PTR 8)
  set(CMAKE_${lang}_BYTE_ORDER LITTLE_ENDIAN)
endforeach()

# Archives in the BSD format with a symbol table, which Mach-O linkers read.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${WEXO_ZIG}\" ar --format=darwin qcs <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${WEXO_ZIG}\" ar --format=darwin qs <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

