# Cross-compiles the Windows build on Debian with mingw-w64's posix thread model (the win32 one
# lacks std::mutex and std::thread) and runs its programs, tests included, under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kelvora_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kelvora_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kelvora_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kelvora_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kelvora_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps Wine's 64-bit loader and server in the package's library folder, off PATH.
find_program(KELVORA_WINE64 NAMES wine64 wine PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE)
find_program(KELVORA_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine NO_CACHE)
if(KELVORA_WINE64 AND KELVORA_WINESERVER)
  # cmake/wine-run.sh.in becomes this wrapper when the project is configured; it gives every
  # program the build tree's own Wine prefix and a server that holds none of the caller's pipes.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run.sh")
endif()
