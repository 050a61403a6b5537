#!/usr/bin/env bash
# Installs the Debian packages that building and testing frondelle need; with the argument `clang`,
# also clang for the clang build, with `fuzz` clang and its libFuzzer runtime for the fuzzing build
# (a normal build needs neither), with `package` what making and trying the packages needs
# (`make package`), and with `windows` the MinGW-w64 cross compiler, the Windows zlib and Wine, which
# runs the Windows build's tests (`make windows`, `make test-windows`).
# Idempotent: packages already present are left alone, and the package lists are only refreshed
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgit2-dev libssl-dev libcli11-dev libyaml-cpp-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the static libgit2 scripts/build-deps.sh builds from Debian's source package
  dpkg-dev libhttp-parser-dev zlib1g-dev
  # git's fsmonitor-watchman hook and the monitor it asks, for the tests and benchmarks that use a
  # real file-system monitor (perl runs the hook)
  watchman perl
  # the shells whose completions the tests try, and groff, which renders the manual page
  bash zsh fish groff-base
  # pgrep, with which a test looks for commands that outlived a killed run
  procps
)
if [ "${1:-}" = fuzz ] || [ "${1:-}" = clang ]; then
  # clang 16 is the first whose C++ support covers what the code uses with GCC 12's library.
  packages+=(clang-16)
fi
if [ "${1:-}" = fuzz ]; then
  packages+=(libclang-rt-16-dev)
fi
if [ "${1:-}" = package ]; then
  # readelf and objdump to look at the portable program, and man to find the installed page.
  packages+=(binutils man-db)
  # npm packs and installs the npm packages; a Node.js already on the machine will do.
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

if [ "${1:-}" = windows ]; then
  # The -posix flavour of MinGW-w64's GCC has the threads std::jthread needs. Wine 8 runs the
  # result (as /usr/lib/wine/wine64); the libraries besides zlib are built from Debian's source
  # packages by scripts/build-deps.sh windows, which needs dpkg-dev to unpack them, and perl,
  # python3-six and unicode-data to make the tables RE2's Debian sources leave out.
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev perl python3 python3-six unicode-data)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "frondelle needs these Debian packages: ${missing[*]}" >&2
  echo "Run this script as root, or install sudo, or install them yourself with:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
