#!/bin/sh
# What each pattern of a configuration costs frondelle itself: 1, 100 and 1,000 patterns, each
# matching one staged file of its own and running `true`, in a default (staged) run.
#
#   bench/runner/patterns.sh [DRIVER...]
#
# DRIVER is a run_driver binary (default: build/bench/runner/run_driver); give two to compare
# two builds side by side in one run. For each count it prints the median over RUNS runs
# (default 7) of the CPU time frondelle spent itself, in all its threads but not in its children
# (the commands, the watchdog), that time per pattern, the children's CPU time, the largest peak
# resident set and the median wall time.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [ $# -eq 0 ]; then
    set -- "$top/build/bench/runner/run_driver"
fi
drivers=
for driver in "$@"; do
    drivers="$drivers $(realpath "$driver")"
done
set -- $drivers
runs=${RUNS:-7}

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-patterns-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME="$work" GIT_AUTHOR_NAME=Bench \
    GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-44s %8s %10s %12s %13s %12s %9s\n' driver patterns "cpu ms" "cpu/pattern" "children ms" "peak rss MB" "wall ms"
for count in 1 100 1000; do
    repo="$work/repo-$count"
    git init -q -b main "$repo"
    # One file per pattern, named in full by the pattern: the commonest kind of configuration
    # entry after "*.ext", and one whose matching costs no regex.
    awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "\"file_%04d.txt\": \"true\"\n", i }' >"$repo/.frondelle.yml"
    git -C "$repo" add .frondelle.yml
    git -C "$repo" commit -q -m base
    i=0
    while [ "$i" -lt "$count" ]; do
        echo "staged $i" >"$repo/$(printf 'file_%04d.txt' "$i")"
        i=$((i + 1))
    done
    git -C "$repo" add -A
    for driver in "$@"; do
        (cd "$repo" && "$driver" >"$work/first" 2>&1) || { echo "$driver failed in $repo:" >&2; cat "$work/first" >&2; exit 1; }
        : >"$work/results"
        r=0
        while [ "$r" -lt "$runs" ]; do
            (cd "$repo" && "$driver" 2>/dev/null) >>"$work/results"
            r=$((r + 1))
        done
        cpu=$(awk '{ print $4 }' "$work/results" | median)
        children=$(awk '{ print $6 }' "$work/results" | median)
        rss=$(awk '{ print $8 }' "$work/results" | sort -n | tail -1)
        wall=$(awk '{ print $10 }' "$work/results" | median)
        awk -v d="$driver" -v n="$count" -v c="$cpu" -v ch="$children" -v r="$rss" -v w="$wall" 'BEGIN {
            if (length(d) > 44) d = "..." substr(d, length(d) - 40)
            printf "%-44s %8d %10.2f %12.3f %13.2f %12.1f %9.1f\n", d, n, c, c / n, ch, r / 1024, w
        }'
    done
    if [ -n "$(git -C "$repo" stash list)" ]; then
        echo "a stash entry was left behind in $repo" >&2
        exit 1
    fi
done
