# Cross build for 32-bit Windows with Debian's mingw-w64 compiler (posix threads, so std::thread
# and std::mutex work). Programs run under wine where the build or the tests run them.
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KAVEL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KAVEL_MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${KAVEL_MINGW_TRIPLE}-gcc-ranlib-posix)
set(CMAKE_OBJDUMP ${KAVEL_MINGW_TRIPLE}-objdump)

# Headers and libraries come from the cross compiler's own tree and from what the build itself
# cross-built (CMAKE_PREFIX_PATH, PCRE2); the build machine's Linux ones are never taken.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# try_run and CTest run Windows programs through wine.
find_program(KAVEL_WINE wine)
if(KAVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVEL_WINE})
endif()
