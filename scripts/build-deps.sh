#!/usr/bin/env bash
# Builds the libraries frondelle links statically from Debian's source packages, once, into a
# cache outside the source tree keyed by their versions and this recipe, and prints the prefix
# they were installed into. A second call with the same versions builds nothing.
#
#   scripts/build-deps.sh linux     libgit2 for this machine: static, without any network
#                                   transport, HTTPS or SSH (frondelle never fetches), so that
#                                   starting it sets up no TLS and loads no certificates
#   scripts/build-deps.sh windows   every library the Windows program and its tests link, cross-built
#                                   with MinGW-w64 (cmake/mingw-w64.cmake), static: libgit2 (same
#                                   options, PCRE2 for its regular expressions), PCRE2, the HTTP
#                                   parser, yaml-cpp, RE2, fmt, CLI11 and GoogleTest; zlib is
#                                   Debian's libz-mingw-w64-dev
#
# The cache is $FRONDELLE_DEPS_CACHE, or ~/.cache/frondelle-deps. Needs the packages
# `scripts/install-deps.sh` installs (dpkg-dev to unpack sources, the HTTP parser and zlib), and for
# `windows` those of `scripts/install-deps.sh windows`.
set -euo pipefail

target="${1:-linux}"
# Raised whenever the way the libraries are built changes, so that an old build is not reused.
recipe=1
cache="${FRONDELLE_DEPS_CACHE:-${HOME:-/tmp}/.cache/frondelle-deps}"
mkdir -p "$cache"

log() { echo "build-deps: $*" >&2; }

# A private apt configuration with Debian's source lists, so the machine's own stays untouched.
apt_sources() {
  local dir="$cache/apt"
  mkdir -p "$dir/lists/partial"
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
  fi
  uri="${uri:-http://deb.debian.org/debian}"
  cat >"$dir/src.sources" <<EOF
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  APT_OPTS=(-o "Dir::Etc::SourceList=$dir/src.sources" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$dir/lists" -o Debug::NoLocking=1)
  if [ -z "$(ls -A "$dir/lists" 2>/dev/null | grep -v partial)" ]; then
    apt-get "${APT_OPTS[@]}" -qq update >&2
  fi
}

# The version of source package $1 that apt would fetch.
source_version() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Unpacks source package $1 into directory $2 (empty before), printing the source tree's path.
fetch_source() {
  local package="$1" into="$2"
  mkdir -p "$into"
  (cd "$into" && apt-get "${APT_OPTS[@]}" -qq source "$package" >&2)
  find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

build_linux() {
  apt_sources
  local version
  version=$(source_version libgit2)
  if [ -z "$version" ]; then
    log "cannot find the libgit2 source package"
    exit 1
  fi
  local prefix="$cache/linux-libgit2-${version//[^A-Za-z0-9.+-]/_}-r$recipe"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  log "building libgit2 $version into $prefix (once)"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local source
  source=$(fetch_source libgit2 "$work/src")
  rm -rf "$prefix"
  cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_CLI=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_FUZZERS=OFF -DUSE_HTTPS=OFF -DUSE_SSH=OFF -DUSE_GSSAPI=OFF \
    -DUSE_NTLMCLIENT=OFF -DUSE_HTTP_PARSER=system -DREGEX_BACKEND=regcomp -DUSE_BUNDLED_ZLIB=OFF \
    -DUSE_SHA1=CollisionDetection >&2
  cmake --build "$work/build" -j "$(nproc)" >&2
  cmake --install "$work/build" >&2
  touch "$prefix/.complete"
  echo "$prefix"
}

# The Windows libraries: one prefix for all of them, keyed by every source package's version.
windows_packages=(libgit2 pcre2 http-parser yaml-cpp re2 fmtlib cli11 googletest)

build_windows() {
  apt_sources
  local versions="" package version
  for package in "${windows_packages[@]}"; do
    version=$(source_version "$package")
    if [ -z "$version" ]; then
      log "cannot find the $package source package"
      exit 1
    fi
    versions+="$package $version"$'\n'
  done
  local key
  key=$(printf '%s' "$versions" | sha256sum | cut -c 1-12)
  local prefix="$cache/windows-$key-r$recipe"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  log "building the Windows libraries into $prefix (once):"
  printf '%s' "$versions" | sed 's/^/build-deps:   /' >&2
  local toolchain
  toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The prefix is filled one library at a time, each marked when installed, so that a build cut
  # short goes on where it stopped (the key holds every version, so what is there is current).
  mkdir -p "$prefix/include" "$prefix/lib"
  built() { [ -f "$prefix/.built-$1" ]; }
  mark() { touch "$prefix/.built-$1"; }
  local jobs="${FRONDELLE_DEPS_JOBS:-$(nproc)}"
  # cmake_build <name> <source> <options...>: a static Release build installed into the prefix.
  cmake_build() {
    local name="$1" source="$2"
    shift 2
    cmake -S "$source" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DFRONDELLE_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >&2
    cmake --build "$work/build-$name" -j "$jobs" >&2
    cmake --install "$work/build-$name" >&2
  }
  local source

  # The HTTP parser is one C file; libgit2 links it although no transport of ours uses it.
  if ! built http-parser; then
    source=$(fetch_source http-parser "$work/http-parser")
    x86_64-w64-mingw32-gcc-posix -O2 -c "$source/http_parser.c" -o "$work/http_parser.o"
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libhttp_parser.a" "$work/http_parser.o"
    cp "$source/http_parser.h" "$prefix/include/"
    mark http-parser
  fi

  built pcre2 || {
    source=$(fetch_source pcre2 "$work/pcre2")
    cmake_build pcre2 "$source" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF
    mark pcre2
  }

  # PCRE2_STATIC, or the link looks for PCRE2's DLL import symbols.
  built libgit2 || {
    source=$(fetch_source libgit2 "$work/libgit2")
    cmake_build libgit2 "$source" -DCMAKE_C_FLAGS=-DPCRE2_STATIC -DBUILD_TESTS=OFF -DBUILD_CLI=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_FUZZERS=OFF -DUSE_HTTPS=OFF -DUSE_SSH=OFF -DUSE_GSSAPI=OFF \
    -DUSE_NTLMCLIENT=OFF -DUSE_WINHTTP=OFF -DREGEX_BACKEND=pcre2 -DUSE_HTTP_PARSER=system \
    -DUSE_BUNDLED_ZLIB=OFF -DUSE_SHA1=CollisionDetection \
    -DPCRE2_INCLUDE_DIR="$prefix/include" -DPCRE2_LIBRARY="$prefix/lib/libpcre2-8.a" \
    -DHTTP_PARSER_INCLUDE_DIR="$prefix/include" -DHTTP_PARSER_LIBRARY="$prefix/lib/libhttp_parser.a"
    mark libgit2
  }

  built yaml-cpp || {
    source=$(fetch_source yaml-cpp "$work/yaml-cpp")
    cmake_build yaml-cpp "$source" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
      -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
    mark yaml-cpp
  }

  # Debian's RE2 sources leave out the generated tables; they are made as Debian's own build
  # makes them, from the system's Unicode data.
  built re2 || {
    source=$(fetch_source re2 "$work/re2")
    (cd "$source" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
       python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
       python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
    cmake_build re2 "$source" -DRE2_BUILD_TESTING=OFF
    mark re2
  }

  built fmt || {
    source=$(fetch_source fmtlib "$work/fmt")
    cmake_build fmt "$source" -DFMT_TEST=OFF -DFMT_DOC=OFF
    mark fmt
  }

  built cli11 || {
    source=$(fetch_source cli11 "$work/cli11")
    cmake_build cli11 "$source" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
    mark cli11
  }

  built googletest || {
    source=$(fetch_source googletest "$work/googletest")
    cmake_build googletest "$source" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    mark googletest
  }

  printf '%s' "$versions" >"$prefix/VERSIONS"
  touch "$prefix/.complete"
  echo "$prefix"
}

case "$target" in
  linux) build_linux ;;
  windows) build_windows ;;
  *)
    echo "usage: $0 linux|windows" >&2
    exit 2
    ;;
esac
