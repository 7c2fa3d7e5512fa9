# The Windows build, cross-compiled with mingw-w64 (preset `windows-cross`). It builds every layer
# of the program but the window backend: the Windows web view cannot be had on these machines, so
# `kelvora-installer.exe` runs the start-up up to the window shell, whose build fails with a
# message saying so. The platform gives what Debian's libraries give the POSIX build: WinHTTP for
# HTTP, MultiByteToWideChar for charsets, dbghelp for stack traces; the two fixed patterns have a
# matcher of our own. The tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).

# Header-only libraries come from the build machine's own headers, seen through a folder of
# their own so that no other host header can shadow the cross compiler's.
set(_kelvora_host_headers "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_kelvora_host_headers}")
foreach(_lib nlohmann fmt)
  if(NOT EXISTS "/usr/include/${_lib}")
    message(FATAL_ERROR "the Windows build needs the host's ${_lib} headers (scripts/setup.sh)")
  endif()
  file(CREATE_LINK "/usr/include/${_lib}" "${_kelvora_host_headers}/${_lib}" SYMBOLIC)
endforeach()
add_library(kelvora_host_headers INTERFACE)
target_include_directories(kelvora_host_headers SYSTEM INTERFACE "${_kelvora_host_headers}")
target_compile_definitions(kelvora_host_headers INTERFACE FMT_HEADER_ONLY=1)

# Windows 10 APIs; UTF-16 ("W") entry points everywhere.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
  NOMINMAX)
# One self-contained executable each: no libstdc++ or winpthread DLL to ship beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# GCC 12 defines std::type_info::operator== inline in C++23 and again in its static libstdc++
# for this target (its bug 110572); both definitions are the same code.
add_link_options(-Wl,--allow-multiple-definition)

include(cmake/Settings.cmake)

if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(KELVORA_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")
  find_program(KELVORA_WINE64 NAMES wine64 wine PATHS /usr/lib/wine /usr/lib/wine64 REQUIRED)
  find_program(KELVORA_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
  configure_file(cmake/wine-run.sh.in "${PROJECT_BINARY_DIR}/wine-run.sh" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endif()

set(_src "${PROJECT_SOURCE_DIR}/src")
file(GLOB_RECURSE kelvora_core_sources CONFIGURE_DEPENDS
  ${_src}/app/*.cpp ${_src}/config/*.cpp ${_src}/node/*.cpp ${_src}/versions/*.cpp
  ${_src}/platform/*.cpp ${_src}/shell/*.cpp)
list(FILTER kelvora_core_sources EXCLUDE REGEX "/shell/(gtk|headless|assets)/")
list(FILTER kelvora_core_sources EXCLUDE REGEX "/shell/windows/windows_shell.cpp$")
list(FILTER kelvora_core_sources EXCLUDE REGEX "/posix/")

add_library(kelvora_core STATIC ${kelvora_core_sources})
add_dependencies(kelvora_core kelvora_build_id)
target_include_directories(kelvora_core PUBLIC ${_src} ${KELVORA_GENERATED_DIR})
target_compile_definitions(kelvora_core PUBLIC
  KELVORA_VARIANT_$<UPPER_CASE:${KELVORA_VARIANT}>=1)
target_link_libraries(kelvora_core
  PUBLIC kelvora_host_headers Threads::Threads winhttp dbghelp psapi ole32 shell32 uuid ws2_32
  PRIVATE kelvora_warnings)

file(GLOB kelvora_headless_sources CONFIGURE_DEPENDS ${_src}/shell/headless/*.cpp)
add_library(kelvora_shell_headless STATIC ${kelvora_headless_sources})
target_link_libraries(kelvora_shell_headless PUBLIC kelvora_core PRIVATE kelvora_warnings)

# The stand-in for the window backend (see above).
add_library(kelvora_shell_windows STATIC ${_src}/shell/windows/windows_shell.cpp)
target_link_libraries(kelvora_shell_windows PUBLIC kelvora_core PRIVATE kelvora_warnings)

# The program: GUI subsystem (no console window), with its version resource, manifest and icon.
configure_file(${_src}/windows/kelvora.rc.in "${PROJECT_BINARY_DIR}/windows/kelvora.rc" @ONLY)
configure_file(${_src}/windows/kelvora.manifest "${PROJECT_BINARY_DIR}/windows/kelvora.manifest"
  COPYONLY)
add_executable(kelvora-installer WIN32 ${_src}/main.cpp "${PROJECT_BINARY_DIR}/windows/kelvora.rc")
target_link_libraries(kelvora-installer PRIVATE kelvora_shell_windows kelvora_warnings)

# The console tool of the same layers.
add_executable(kelvora-headless ${PROJECT_SOURCE_DIR}/tools/kelvora_headless.cpp)
target_link_libraries(kelvora-headless PRIVATE kelvora_shell_headless kelvora_warnings)

include(cmake/Resources.cmake)

if(KELVORA_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
