# The Windows build (cmake/mingw-w64.cmake): every library is a static archive that
# scripts/build-deps.sh windows cross-built into FRONDELLE_WINDOWS_DEPS, and the program is linked
# statically as a whole, the C++ runtime and the threads library included, so that frondelle.exe
# needs no DLL but Windows' own. The targets carry the names the Linux build gives them, so that
# the folders link the same way on both.
set(FRONDELLE_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows libraries made by scripts/build-deps.sh windows")
if(NOT FRONDELLE_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows build needs -DFRONDELLE_WINDOWS_DEPS=\"$(scripts/build-deps.sh windows)\"")
endif()
list(APPEND CMAKE_PREFIX_PATH ${FRONDELLE_WINDOWS_DEPS})
add_link_options(-static)

function(frondelle_windows_archive variable name)
  find_library(${variable} NAMES lib${name}.a PATHS ${FRONDELLE_WINDOWS_DEPS}/lib NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endfunction()
frondelle_windows_archive(FRONDELLE_LIBGIT2_ARCHIVE git2)
frondelle_windows_archive(FRONDELLE_PCRE2_ARCHIVE pcre2-8)
frondelle_windows_archive(FRONDELLE_HTTP_PARSER_ARCHIVE http_parser)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
add_library(PkgConfig::LIBGIT2 INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBGIT2 SYSTEM INTERFACE ${FRONDELLE_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::LIBGIT2 INTERFACE ${FRONDELLE_LIBGIT2_ARCHIVE} ${FRONDELLE_PCRE2_ARCHIVE}
                                                   ${FRONDELLE_HTTP_PARSER_ARCHIVE} ZLIB::ZLIB Threads::Threads
                                                   ws2_32 rpcrt4 crypt32 ole32 secur32 winhttp)

find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

# SHA-1 comes from Windows' own cryptography library (bcrypt), not OpenSSL.
add_library(PkgConfig::LIBCRYPTO INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBCRYPTO INTERFACE bcrypt)

find_package(CLI11 CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
if(BUILD_TESTING)
  find_package(GTest CONFIG REQUIRED)
endif()
if(FRONDELLE_BENCHMARKS)
  message(FATAL_ERROR "The benchmarks are not built for Windows: configure with -DFRONDELLE_BENCHMARKS=OFF")
endif()
