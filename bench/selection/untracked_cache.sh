#!/bin/sh
# Builds a repository of 100,000 tracked files in 1,000 directories with untracked and ignored
# files among them, then times the `--unstaged` selection and its untracked listing against
# `git status --porcelain=v2 --untracked-files=all`, first without the untracked cache
# (core.untrackedCache=false), then with it (core.untrackedCache=true and
# status.showUntrackedFiles=all, the cache git keeps for a listing of every file), side by side.
#
#   bench/selection/untracked_cache.sh [BUILD_DIR] [RUNS]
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

cmake -S "$top" -B "$build" -DFRONDELLE_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target unstaged_bench_driver >/dev/null
driver="$build/bench/selection/unstaged_bench_driver"

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-untracked-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
repo="$work/repo"

export GIT_CONFIG_NOSYSTEM=1 HOME="$work" XDG_CONFIG_HOME="$work/.config" GIT_AUTHOR_NAME=Bench \
    GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
git init -q -b main "$repo"

# One fast-import stream: every file its own blob, one commit holding them all and a .gitignore.
awk -v files="$files" -v dirs="$dirs" 'BEGIN {
    per = int(files / dirs)
    for (i = 0; i < files; i++) {
        content = sprintf("file %d\nsome text to give it a body\n", i)
        printf "blob\nmark :%d\ndata %d\n%s\n", i + 1, length(content), content
    }
    printf "blob\nmark :%d\ndata 6\n*.log\n\n", files + 1
    printf "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\ndata 5\nbase\n"
    for (i = 0; i < files; i++) {
        printf "M 100644 :%d d%04d/f%05d.txt\n", i + 1, int(i / per), i
    }
    printf "M 100644 :%d .gitignore\n\n", files + 1
}' | git -C "$repo" fast-import --quiet
git -C "$repo" checkout -q -f main

# An untracked and an ignored file in every tenth directory, and ten untracked directories.
i=0
while [ "$i" -lt "$dirs" ]; do
    d=$(printf 'd%04d' "$i")
    echo new >"$repo/$d/untracked.txt"
    echo log >"$repo/$d/build.log"
    i=$((i + 10))
done
for n in 0 1 2 3 4 5 6 7 8 9; do
    mkdir -p "$repo/new$n/sub"
    for m in 0 1 2 3 4 5 6 7 8 9; do echo new >"$repo/new$n/sub/f$m.txt"; done
done

# Old timestamps and a freshly written index, as in a working copy that has been in use: no entry
# and no directory is racy, so both sides can trust the stat data.
find "$repo" -path "$repo/.git" -prune -o -print0 | xargs -0 touch -t 202001010000.00
git -C "$repo" update-index -q --really-refresh

printf '%-16s %s\n' "untracked cache" "results (medians of $runs runs; the machine may be shared)"
git -C "$repo" config core.untrackedCache false
git -C "$repo" status --porcelain >/dev/null
printf '%-16s ' "off"
"$driver" "$repo" "$runs"

git -C "$repo" config core.untrackedCache true
git -C "$repo" config status.showUntrackedFiles all
git -C "$repo" status --porcelain >/dev/null
printf '%-16s ' "on"
"$driver" "$repo" "$runs"
