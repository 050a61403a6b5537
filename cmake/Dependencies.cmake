# Every dependency comes from a system package (scripts/install-deps.sh); nothing is downloaded.
find_package(PkgConfig REQUIRED)
if(WIN32)
  include(cmake/WindowsDependencies.cmake)
  return()
endif()
# libgit2: the system's shared library by default (a packager's build), or the static one
# scripts/build-deps.sh builds without network transports, which every `make` target uses: the
# system's is built with HTTPS, whose set-up at start reads the whole certificate bundle, although
# frondelle never opens a connection.
set(FRONDELLE_LIBGIT2_PREFIX "" CACHE PATH "Prefix of a static libgit2 made by scripts/build-deps.sh (empty: the system's)")
if(FRONDELLE_LIBGIT2_PREFIX)
  find_library(FRONDELLE_LIBGIT2_ARCHIVE NAMES libgit2.a PATHS ${FRONDELLE_LIBGIT2_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  find_library(FRONDELLE_HTTP_PARSER_ARCHIVE NAMES libhttp_parser.a http_parser REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
  add_library(PkgConfig::LIBGIT2 INTERFACE IMPORTED)
  target_include_directories(PkgConfig::LIBGIT2 SYSTEM INTERFACE ${FRONDELLE_LIBGIT2_PREFIX}/include)
  target_link_libraries(PkgConfig::LIBGIT2 INTERFACE ${FRONDELLE_LIBGIT2_ARCHIVE} ${FRONDELLE_HTTP_PARSER_ARCHIVE}
                                                     ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
else()
  pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# SHA-1 for the checksums of the index files we write.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
find_package(CLI11 CONFIG REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
if(FRONDELLE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
