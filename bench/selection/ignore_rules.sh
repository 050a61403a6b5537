#!/bin/sh
# Builds a repository where most files are untracked and many of them ignored (20,000 untracked
# and 20,000 ignored files in 200 directories, twenty rules at the root and two in each directory,
# a negation among them), then times the `--unstaged` selection and its untracked listing against
# `git status --porcelain=v2 --untracked-files=all`, without the untracked cache: every untracked
# file goes through the ignore rules.
#
#   bench/selection/ignore_rules.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a build tree (default: build); the benchmarks are turned on there and the driver is
# built if needed. BASELINE=path/to/another/unstaged_bench_driver times that build too, in the
# same rounds (an older build, to compare).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
baseline=${BASELINE:+$(realpath "$BASELINE")}

cmake -S "$top" -B "$build" -DFRONDELLE_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target unstaged_bench_driver >/dev/null
driver="$build/bench/selection/unstaged_bench_driver"

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-ignore-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
repo="$work/repo"

export GIT_CONFIG_NOSYSTEM=1 HOME="$work" XDG_CONFIG_HOME="$work/.config" GIT_AUTHOR_NAME=Bench \
    GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
git init -q -b main "$repo"

printf '%s\n' '*.log' '*.tmp' '/build/' 'doc/**/*.pdf' '**/cache' '*.[oa]' '!keep.o' 'node_modules/' '*.swp' \
    '*~' '.DS_Store' 'dist/' 'coverage/' '*.pyc' '__pycache__/' 'x?z' '[0-9]*.bak' 'out/*/gen' '*.class' \
    '*.min.js' >"$repo/.gitignore"
i=0
while [ "$i" -lt 200 ]; do
    d=$(printf 'd%03d' "$i")
    mkdir -p "$repo/$d"
    printf '%s\n' '*.gen' '!important.gen' >"$repo/$d/.gitignore"
    j=0
    while [ "$j" -lt 100 ]; do
        : >"$repo/$d/f$j.txt"
        : >"$repo/$d/f$j.o"
        j=$((j + 1))
    done
    i=$((i + 1))
done
git -C "$repo" add .gitignore
git -C "$repo" commit -q -m base
find "$repo" -path "$repo/.git" -prune -o -print0 | xargs -0 touch -t 202001010000.00
git -C "$repo" update-index -q --really-refresh
git -C "$repo" config core.untrackedCache false

printf '%s\n' "results (medians of $runs runs; the machine may be shared)"
for round in 1 2; do
    if [ -n "$baseline" ]; then
        printf '%-10s ' baseline
        "$baseline" "$repo" "$runs"
    fi
    printf '%-10s ' this
    "$driver" "$repo" "$runs"
done
