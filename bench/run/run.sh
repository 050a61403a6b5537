#!/usr/bin/env bash
# Whole-run benchmark: frondelle as the pre-commit hook would run it, on a repository of
# 100,000 tracked files with 1,000 staged, against `git status` on the same state.
#
#   bench/run/run.sh [path/to/frondelle] [files] [runs]
#
# With COMPARE=path/to/another/frondelle, that binary (another build: portable, clang, an older
# one) is timed as well on the same repository, its runs alternating with the first one's, and
# the ratio of the two is printed.
#
# Three variants: 10 staged files, 1,000 fully staged files, and 100 of those also carrying
# unstaged edits (which makes frondelle back up, hide and restore them). Prints the median wall
# time of each command and the ratio, then the median peak resident memory of each (where
# /usr/bin/time is installed), and fails if a run changed the repository's status. Between the
# last two, an index whose every entry is racily clean (written in the second its files were): the
# first run hashes them all and writes the refreshed stat data back, the second should cost what
# a settled one does.
set -euo pipefail

binary=$(realpath "${1:-build/src/main/frondelle}")
compare=${COMPARE:+$(realpath "$COMPARE")}
files=${2:-100000}
runs=${3:-9}
staged=1000
few=10
partial=100

# BENCH_KEEP=1 keeps the repository afterwards (for profiling) and prints where it is.
work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-bench-XXXXXX")
if [ -n "${BENCH_KEEP:-}" ]; then
  trap 'echo "repository kept in $work/repo"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
repo="$work/repo"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

echo "building a repository of $files files..."
git init -q -b main "$repo"
git -C "$repo" config user.name Bench
git -C "$repo" config user.email bench@example.com
awk -v n="$files" 'BEGIN {
  for (i = 0; i < n; i++) {
    content = sprintf("file %d\nline two of file %d\n", i, i)
    printf "blob\nmark :%d\ndata %d\n%s\n", i + 1, length(content), content
  }
  printf "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\ndata 5\ninit\n"
  for (i = 0; i < n; i++) printf "M 100644 :%d dir%03d/file%06d.txt\n", i + 1, i % 1000, i
  printf "M 100644 inline .frondelle.yml\ndata 15\n\"*.txt\": \"true\"\n"
}' | git -C "$repo" fast-import --quiet
git -C "$repo" reset -q --hard

step=$((files / staged))
stage_changes() {  # first last: stage a change to every step-th file, the first-th to the last-th
  local i k
  for ((k = $1; k < $2; k++)); do
    i=$((k * step))
    printf 'staged change\n' >> "$repo/$(printf 'dir%03d/file%06d.txt' $((i % 1000)) "$i")"
  done
  git -C "$repo" add -u
}

time_runs_once() {  # command... -> milliseconds of one run
  local t0 t1
  t0=$(date +%s%N)
  "$@" > /dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# The two binaries' runs alternate, so that whatever else the machine does weighs on both alike.
# Prints the two medians.
time_pairs() {  # binary other -> "median median" milliseconds
  local t0 t1 r
  for ((r = 0; r < runs; r++)); do
    t0=$(date +%s%N)
    "$1" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo "a $(((t1 - t0) / 1000000))"
    t0=$(date +%s%N)
    "$2" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo "b $(((t1 - t0) / 1000000))"
  done > "$work/pairs"
  echo "$(awk '$1 == "a" { print $2 }' "$work/pairs" | median) $(awk '$1 == "b" { print $2 }' "$work/pairs" | median)"
}
time_runs() {  # command... -> median milliseconds
  local t0 t1
  for ((r = 0; r < runs; r++)); do
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
  done | median
}

peak_kib() {  # command... -> the median of its peak resident memory over the runs, in KiB
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%M' -o "$work/rss" "$@" > /dev/null 2>&1 || true
    tail -n 1 "$work/rss"
  done | median
}

measure() {
  local label=$1 before after git_ms ours_ms
  before=$(git -C "$repo" status --porcelain=v2 --untracked-files=all)
  (cd "$repo" && "$binary" > /dev/null 2>&1) || { echo "frondelle failed on $label"; exit 1; }
  git_ms=$(time_runs git -C "$repo" status --porcelain=v2 --untracked-files=no)
  if [ -n "$compare" ]; then
    (cd "$repo" && "$compare" > /dev/null 2>&1) || { echo "$COMPARE failed on $label"; exit 1; }
    read -r ours_ms other_ms < <(cd "$repo" && time_pairs "$binary" "$compare")
  else
    ours_ms=$(cd "$repo" && time_runs "$binary")
  fi
  after=$(git -C "$repo" status --porcelain=v2 --untracked-files=all)
  if [ "$before" != "$after" ]; then
    echo "$label: the run changed the repository's status"; exit 1
  fi
  if [ -n "$(git -C "$repo" stash list)" ]; then
    echo "$label: a stash entry was left behind"; exit 1
  fi
  awk -v l="$label" -v g="$git_ms" -v o="$ours_ms" \
    'BEGIN { printf "%-28s git status %6d ms   frondelle %6d ms   ratio %.2f\n", l, g, o, o / g }'
  if [ -n "$compare" ]; then
    awk -v l="$label" -v o="$ours_ms" -v c="$other_ms" \
      'BEGIN { printf "%-28s compared   %6d ms   frondelle %6d ms   compared/frondelle %.2f\n", l, c, o, c / o }'
  fi
  if [ -x /usr/bin/time ]; then
    git_kib=$(peak_kib git -C "$repo" status --porcelain=v2 --untracked-files=no)
    ours_kib=$(cd "$repo" && peak_kib "$binary")
    awk -v l="$label" -v g="$git_kib" -v o="$ours_kib" \
      'BEGIN { printf "%-28s git status %6.1f MiB  frondelle %6.1f MiB  more %+.1f MiB\n", l " (peak memory)", g / 1024, o / 1024, (o - g) / 1024 }'
  fi
}

# A few staged files first, then 1000 changed files spread over the tree.
stage_changes 0 "$few"
measure "$few staged"
stage_changes "$few" "$staged"
measure "fully staged"

# Every entry racily clean: the files and the index carry the same second.
racy_first=()
racy_second=()
for ((r = 0; r < runs; r++)); do
  find "$repo" -path "$repo/.git" -prune -o -type f -print0 | xargs -0 touch -t 202001010000.00
  git -C "$repo" update-index -q --refresh
  touch -t 202001010000.00 "$repo/.git/index"
  racy_first+=("$(cd "$repo" && time_runs_once "$binary")")
  racy_second+=("$(cd "$repo" && time_runs_once "$binary")")
done
first_ms=$(printf '%s\n' "${racy_first[@]}" | median)
second_ms=$(printf '%s\n' "${racy_second[@]}" | median)
settled_ms=$(cd "$repo" && time_runs "$binary")
awk -v f="$first_ms" -v s="$second_ms" -v t="$settled_ms" \
  'BEGIN { printf "%-28s first run %6d ms   second run %6d ms   settled %6d ms\n", "all racy", f, s, t }'

for ((i = 0, k = 0; k < partial; i += step, k++)); do
  printf 'unstaged edit\n' >> "$repo/$(printf 'dir%03d/file%06d.txt' $((i % 1000)) "$i")"
done
measure "100 partially staged"
