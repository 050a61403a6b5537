#!/bin/sh
# The random walk of the test suite at length, by hand: many seeds, many steps each, git as the
# oracle for every selection mode and for a real run at every fifth step. Each seed that finds a
# difference prints it with a shell script that replays it; --shrink first drops the steps the
# difference does not need (slow: each try replays the walk).
#
#   bench/random/run.sh [BUILD_DIR] [SEEDS] [STEPS] [FIRST_SEED] [--shrink]
#
# BUILD_DIR is a build tree (default: build) with the tests on; the walker is built there if needed.
# The suite walks seeds 1 to 12; the default here starts at 1000, away from them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
seeds=${2:-100}
steps=${3:-100}
first=${4:-1000}
shift $(( $# < 4 ? $# : 4 ))

cmake --build "$build" --target random_walk frondelle >/dev/null
exec "$build/tests/e2e/random_walk" --seeds "$seeds" --steps "$steps" --first "$first" "$@"
