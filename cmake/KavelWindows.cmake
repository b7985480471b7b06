# The 32-bit Windows build (scripts/windows): settings shared by every target built for Windows.
# KAVEL_WIN32_DEPS: where scripts/windows installed the libraries it cross-built from Debian's
# source packages (pcre2/, soxr/). KAVEL_HOST_GROUP2VOICE: the Linux diphone converter.
set(KAVEL_WIN32_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Cross-built libraries (scripts/windows)")
set(KAVEL_HOST_GROUP2VOICE "${CMAKE_BINARY_DIR}/host/bin/group2voice" CACHE FILEPATH
    "The Linux group2voice that converts the diphone voices at build time")

# pkg-config sees the cross-built libraries only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KAVEL_WIN32_DEPS}/pcre2/lib/pkgconfig:${KAVEL_WIN32_DEPS}/soxr/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Programs and mbrola.dll side by side at the top of the build tree, with the voices beside
# them, as the installer lays them out.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(KAVEL_OUTPUT_DIR ${CMAKE_BINARY_DIR})

# msvcrt's math.h gives M_PI only on request; PCRE2 is linked in statically; no min/max macros.
add_compile_definitions(_USE_MATH_DEFINES PCRE2_STATIC NOMINMAX WIN32_LEAN_AND_MEAN
                        _WIN32_WINNT=0x0601)
# The compiler's runtime (libgcc, libstdc++, winpthread) is linked into each program and DLL, so
# that they need only DLLs every Windows has.
add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)

# GoogleTest from Debian's source (libgtest-dev ships it), built with the cross compiler.
if(KAVEL_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The converter of the diphone voices runs on the build machine.
if(NOT EXISTS ${KAVEL_HOST_GROUP2VOICE})
  message(FATAL_ERROR "${KAVEL_HOST_GROUP2VOICE} not found: build for Windows with scripts/windows, "
          "which builds the Linux converter first")
endif()
add_executable(group2voice IMPORTED)
set_target_properties(group2voice PROPERTIES IMPORTED_LOCATION ${KAVEL_HOST_GROUP2VOICE})

# Every test of this build runs under wine in one prefix made once per test run, with one Xvfb
# display for the run: the fixture wine_prefix (tests/windows/wine_prefix.sh) makes them, and each
# test has the label "wine". KAVEL_WINE (tests/windows/wine.sh) starts a Windows program there;
# a script test finds the display number in the file KAVEL_WINE_DISPLAY_FILE.
set(KAVEL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix)
set(KAVEL_WINE ${PROJECT_SOURCE_DIR}/tests/windows/wine.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVEL_WINE})
set(KAVEL_WINE_ENVIRONMENT
    "WINEPREFIX=${KAVEL_WINE_PREFIX};WINEARCH=win32;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;KAVEL_WINE=${KAVEL_WINE};KAVEL_WINE_DISPLAY_FILE=${CMAKE_BINARY_DIR}/wine/display")
