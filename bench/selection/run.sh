#!/bin/sh
# Builds a repository of 100,000 tracked files in 1,000 directories with 1,000 staged edits,
# then times the staged selection against `git status` on it.
#
#   bench/selection/run.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a build tree (default: build); the benchmarks are turned on there and the driver is
# built if needed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
files=${FILES:-100000}
dirs=${DIRS:-1000}
staged=${STAGED:-1000}

cmake -S "$top" -B "$build" -DFRONDELLE_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target selection_bench_driver >/dev/null
driver="$build/bench/selection/selection_bench_driver"

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-selection-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
repo="$work/repo"

export GIT_CONFIG_NOSYSTEM=1 HOME="$work" GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com \
    GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
git init -q -b main "$repo"

# One fast-import stream: every file its own blob, one commit holding them all.
awk -v files="$files" -v dirs="$dirs" 'BEGIN {
    per = int(files / dirs)
    for (i = 0; i < files; i++) {
        content = sprintf("file %d\nsome text to give it a body\n", i)
        printf "blob\nmark :%d\ndata %d\n%s\n", i + 1, length(content), content
    }
    printf "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\ndata 5\nbase\n"
    for (i = 0; i < files; i++) {
        printf "M 100644 :%d d%04d/f%05d.txt\n", i + 1, int(i / per), i
    }
    printf "\n"
}' | git -C "$repo" fast-import --quiet
git -C "$repo" checkout -q -f main

# Old timestamps and a freshly written index, as in a working copy that has been in use: no entry
# is racily clean, so both sides can trust the stat data.
find "$repo" -path "$repo/.git" -prune -o -type f -print0 | xargs -0 touch -t 202001010000.00
git -C "$repo" update-index -q --really-refresh

step=$((files / staged))
i=0
while [ "$i" -lt "$files" ]; do
    f=$(printf 'd%04d/f%05d.txt' $((i / (files / dirs))) "$i")
    echo "staged edit" >>"$repo/$f"
    echo "$f"
    i=$((i + step))
done >"$work/staged"
sleep 1
xargs git -C "$repo" add -- <"$work/staged"

"$driver" "$repo" "$runs"
