# Cross-building for 64-bit Windows with Debian's MinGW-w64 GCC (scripts/install-deps.sh windows).
# The -posix flavour has the threads std::jthread needs. Libraries are looked for only in the
# MinGW-w64 system root and in FRONDELLE_WINDOWS_DEPS, the prefix scripts/build-deps.sh windows
# fills, so that nothing built for this machine is ever picked up by mistake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(FRONDELLE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${FRONDELLE_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The Windows zlib package has an import library beside the archive: take the archive.
set(ZLIB_USE_STATIC_LIBS ON)
# Tests and tools built here run under Wine (scripts/install-deps.sh windows installs it).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
