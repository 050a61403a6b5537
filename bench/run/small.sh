#!/usr/bin/env bash
# What a run costs where most repositories are: small. Three cases, each against the same state's
# `git status --porcelain=v2 --untracked-files=no` (the least a hook must do):
#
#   one file      a repository of one partially staged file (the fixed cost of a run)
#   output        a command that prints 100 MiB (time against the command alone; peak memory)
#   busy disk     the one-file run while another process writes a 1 GiB file on the same file
#                 system (time against the same run on a quiet disk)
#
#   bench/run/small.sh [path/to/frondelle] [runs]
#
# Prints medians and ratios, wall time and CPU time (user + system, from /usr/bin/time), and
# fails if a run changed the repository's status or left a stash entry. The 10,000-file rows come
# from `bench/run/run.sh <frondelle> 10000`.
set -euo pipefail

binary=$(realpath "${1:-build/src/main/frondelle}")
runs=${2:-15}

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-small-XXXXXX")
writer_pid=
cleanup() {
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

if [ ! -x /usr/bin/time ]; then
  echo "needs /usr/bin/time (Debian package: time)" >&2
  exit 1
fi

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# command... -> "<median wall ms> <median cpu ms> <median peak KiB>" over the runs
measure() {
  local r
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null 2>&1 || true
    tail -n 1 "$work/time"
  done > "$work/samples"
  local wall cpu peak
  wall=$(awk '{ print int($1 * 1000 + 0.5) }' "$work/samples" | median)
  cpu=$(awk '{ print int(($2 + $3) * 1000 + 0.5) }' "$work/samples" | median)
  peak=$(awk '{ print $4 }' "$work/samples" | median)
  echo "$wall $cpu $peak"
}

row() {  # label, their label, their "wall cpu peak", ours
  local label=$1 them=$2 theirs=$3 ours=$4
  set -- $theirs $ours
  awk -v l="$label" -v t="$them" -v tw="$1" -v tc="$2" -v tp="$3" -v ow="$4" -v oc="$5" -v op="$6" 'BEGIN {
    printf "%-12s %-14s %5d ms (cpu %4d ms, %6.1f MiB)   frondelle %5d ms (cpu %4d ms, %6.1f MiB)   ratio %.2f\n",
      l, t, tw, tc, tp / 1024, ow, oc, op / 1024, (tw > 0 ? ow / tw : 0)
  }'
}

new_repo() {  # dir
  git init -q -b main "$1"
  git -C "$1" config user.name Bench
  git -C "$1" config user.email bench@example.com
}

# One partially staged file, and a formatter that changes nothing.
one="$work/one"
new_repo "$one"
printf '"*.txt": "true"\n' > "$one/.frondelle.yml"
printf 'line one\nline two\n' > "$one/a.txt"
git -C "$one" add -A
git -C "$one" commit -q -m init
printf 'line one, staged\nline two\n' > "$one/a.txt"
git -C "$one" add a.txt
printf 'line one, staged\nline two\nunstaged\n' > "$one/a.txt"
before=$(git -C "$one" status --porcelain=v2)
git_one=$(measure git -C "$one" status --porcelain=v2 --untracked-files=no)
ours_one=$(cd "$one" && measure "$binary")
[ "$before" = "$(git -C "$one" status --porcelain=v2)" ] || { echo "one file: the run changed the status"; exit 1; }
[ -z "$(git -C "$one" stash list)" ] || { echo "one file: a stash entry was left behind"; exit 1; }
row "one file" "git status" "$git_one" "$ours_one"

# A command that prints 100 MiB, against the command alone.
out="$work/out"
new_repo "$out"
cat > "$out/loud" <<'SH'
#!/bin/sh
head -c 104857600 /dev/zero | tr '\0' 'x' | fold -w 99
SH
chmod +x "$out/loud"
printf '"*.txt": "./loud"\n' > "$out/.frondelle.yml"
printf 'a\n' > "$out/a.txt"
git -C "$out" add -A
git -C "$out" commit -q -m init
printf 'b\n' > "$out/a.txt"
git -C "$out" add a.txt
alone=$(cd "$out" && measure ./loud a.txt)
ours_out=$(cd "$out" && measure "$binary")
row "output" "command alone" "$alone" "$ours_out"

# The one-file run on a quiet disk, then while another process writes a big file beside it.
quiet=$(cd "$one" && measure "$binary")
( while :; do dd if=/dev/zero of="$work/big" bs=1M count=1024 status=none; rm -f "$work/big"; done ) &
writer_pid=$!
sleep 1
busy=$(cd "$one" && measure "$binary")
kill "$writer_pid" 2>/dev/null || true
wait "$writer_pid" 2>/dev/null || true
writer_pid=
row "busy disk" "quiet disk" "$quiet" "$busy"
