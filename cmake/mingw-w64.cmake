# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread), and
# runs what it builds under wine, so that ctest runs the Windows tests on Linux.
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -S . -B build/windows
# WEXO_WINE runs them: scripts/wine-run, wine in the project's own prefix under build/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(WEXO_WINE "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" CACHE FILEPATH
    "What runs the Windows executables: wine in the project's own prefix")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WEXO_WINE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${WEXO_WINE}")
