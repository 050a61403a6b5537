# One-word entry points. Every target installs what it needs first (scripts/install-deps.sh).
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
RELEASE_BUILD_DIR ?= build-release
FUZZ_BUILD_DIR ?= build-fuzz
DIST_DIR ?= dist
PORTABLE_BUILD_DIR ?= build-portable
CLANG_BUILD_DIR ?= build-clang
WINDOWS_BUILD_DIR ?= build-windows
CLANG_CXX ?= clang++-16
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# What every build of ours adds to a packager's: warnings are errors, and libgit2 is the static
# one scripts/build-deps.sh makes (once; the recipes ask it for its prefix, after `deps`).
DEV_FLAGS = -DFRONDELLE_WERROR=ON -DFRONDELLE_LIBGIT2_PREFIX="$$(scripts/build-deps.sh linux)"

.PHONY: all deps configure build test test-sanitize test-portable build-clang test-clang build-release package test-package fuzz windows test-windows \
        demo install bench clean

all: build

deps:
	@scripts/install-deps.sh
	@scripts/build-deps.sh linux >/dev/null

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(DEV_FLAGS) -DFRONDELLE_BENCHMARKS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The same tests in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja $(DEV_FLAGS) -DFRONDELLE_SANITIZE=ON -DFRONDELLE_BENCHMARKS=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS)

# The same tests in a build of the fallbacks that macOS and the BSDs use (poll and SIGCHLD, vfork,
# plain pipes and files) in place of what only Linux has.
test-portable: deps
	@cmake -S . -B $(PORTABLE_BUILD_DIR) -G Ninja $(DEV_FLAGS) -DFRONDELLE_PORTABLE=ON -DFRONDELLE_BENCHMARKS=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PORTABLE_BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(PORTABLE_BUILD_DIR) --output-on-failure -j $(JOBS)

# The program and its tests built with clang, warnings fatal: the other compiler of the supported
# ones finds other warnings. test-clang also runs the tests.
build-clang: deps
	@scripts/install-deps.sh clang
	@cmake -S . -B $(CLANG_BUILD_DIR) -G Ninja $(DEV_FLAGS) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DFRONDELLE_BENCHMARKS=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CLANG_BUILD_DIR) -j $(JOBS)

test-clang: build-clang
	@ctest --test-dir $(CLANG_BUILD_DIR) --output-on-failure -j $(JOBS)

# A packager's build (Release and nothing else) with warnings fatal: the optimiser of a Release
# build finds warnings that the other builds never see. Built, not tested.
build-release: deps
	@cmake -S . -B $(RELEASE_BUILD_DIR) -G Ninja $(DEV_FLAGS) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS)

# What users install, into DIST_DIR, made from the Release build above: the Debian package, the
# portable (statically linked) program in a tarball, and the npm packages.
package: build-release
	@scripts/install-deps.sh package
	@scripts/package.sh $(RELEASE_BUILD_DIR) $(DIST_DIR)

# Each package installed and used as a user would (apt-get, needs root; npm offline).
test-package: package
	@packaging/tests/artifacts_test.sh $(DIST_DIR)

# The libFuzzer targets in fuzz/, in a clang build of their own, each run for FUZZ_SECONDS.
fuzz:
	@scripts/install-deps.sh fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja $(DEV_FLAGS) -DFRONDELLE_FUZZ=ON -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@scripts/fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# The Windows build, cross-built for 64-bit Windows with MinGW-w64 (cmake/mingw-w64.cmake) and linked
# statically against the libraries scripts/build-deps.sh windows builds once from Debian's sources.
# It holds src/sys/ and its tests so far: the folders above it do not build for Windows yet.
windows:
	@scripts/install-deps.sh windows
	@cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DFRONDELLE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DFRONDELLE_WINDOWS_DEPS="$$(scripts/build-deps.sh windows)" -DFRONDELLE_BENCHMARKS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The Windows build's tests, under Wine (in a Wine prefix of the build's own).
test-windows: windows
	@ctest --test-dir $(WINDOWS_BUILD_DIR) --output-on-failure -j $(JOBS)

# Only the program: the tests and benchmarks are built by `make test` and `make build`.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target frondelle
	@scripts/demo.sh $(BUILD_DIR)/src/main/frondelle

install: build
	@cmake --install $(BUILD_DIR)

bench: build
	@echo "Benchmarks: see bench/README.md"

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR) $(RELEASE_BUILD_DIR) $(FUZZ_BUILD_DIR) $(PORTABLE_BUILD_DIR) \
	  $(CLANG_BUILD_DIR) $(WINDOWS_BUILD_DIR) $(DIST_DIR)
