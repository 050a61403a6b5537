#!/usr/bin/env bash
# Builds the libraries frondelle links statically from Debian's source packages, once, into a
# cache outside the source tree keyed by their versions and this recipe, and prints the prefix
# they were installed into. A second call with the same versions builds nothing.
#
#   scripts/build-deps.sh linux     libgit2 for this machine: static, without any network
#                                   transport, HTTPS or SSH (frondelle never fetches), so that
#                                   starting it sets up no TLS and loads no certificates
#
# The cache is $FRONDELLE_DEPS_CACHE, or ~/.cache/frondelle-deps. Needs the packages
# `scripts/install-deps.sh` installs (dpkg-dev to unpack sources, the HTTP parser and zlib).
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

case "$target" in
  linux) build_linux ;;
  *)
    echo "usage: $0 linux" >&2
    exit 2
    ;;
esac
