#!/usr/bin/env bash
# Whole-run benchmark with a file-system monitor: frondelle as the pre-commit hook would run it,
# on a repository of 100,000 tracked files with 1,000 staged, watched by watchman through git's
# sample hook (core.fsmonitor), against `git status --porcelain=v2 --untracked-files=no` with the
# same monitor; then the same two without the monitor.
#
#   bench/run/monitor.sh [path/to/frondelle] [files] [runs]
#
# BASELINE=path/to/another/frondelle times that build too, in the same runs (an older build, to
# see what the monitor saves and that nothing got slower without one).
# Runs a watchman of its own (socket, state and log in the temporary directory, reached through a
# `watchman` first on PATH that names them) and stops it at the end. Prints the median wall time
# and the median CPU time (user + system, children included) of each command, and fails if a run
# changed the repository's status.
set -euo pipefail

binary=$(realpath "${1:-build/src/main/frondelle}")
files=${2:-100000}
runs=${3:-9}
staged=1000
baseline=${BASELINE:+$(realpath "$BASELINE")}

real_watchman=$(command -v watchman) || { echo "watchman is not installed (scripts/install-deps.sh installs it)"; exit 1; }
sample=$(git --exec-path)/../../share/git-core/templates/hooks/fsmonitor-watchman.sample
[ -f "$sample" ] || sample=/usr/share/git-core/templates/hooks/fsmonitor-watchman.sample
[ -f "$sample" ] || { echo "git's fsmonitor-watchman.sample hook is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-bench-XXXXXX")
repo="$work/repo"
state="$work/watchman"
mkdir -p "$state/bin"
cat > "$state/bin/watchman" <<EOF
#!/bin/sh
exec "$real_watchman" --sockname="$state/sock" --statefile="$state/state" --logfile="$state/log" \
  --pidfile="$state/pid" --no-save-state "\$@"
EOF
chmod +x "$state/bin/watchman"
export PATH="$state/bin:$PATH" WATCHMAN_SOCK="$state/sock"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

server=
stop() {
  watchman shutdown-server > /dev/null 2>&1 || true
  if [ -n "$server" ]; then
    kill "$server" 2> /dev/null || true
    wait "$server" 2> /dev/null || true
  fi
  # One that a client started after all writes its pid into our pid file.
  if [ -s "$state/pid" ]; then kill -9 "$(cat "$state/pid")" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
watchman --foreground > /dev/null 2>&1 &
server=$!
for _ in $(seq 100); do [ -S "$state/sock" ] && break; sleep 0.1; done
[ -S "$state/sock" ] || { echo "watchman did not start"; exit 1; }

echo "$(date +%T) building a repository of $files files..."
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
for ((k = 0; k < staged; k++)); do
  i=$((k * step))
  printf 'staged change\n' >> "$repo/$(printf 'dir%03d/file%06d.txt' $((i % 1000)) "$i")"
done
git -C "$repo" add -u

cp "$sample" "$repo/.git/hooks/query-watchman"
chmod +x "$repo/.git/hooks/query-watchman"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# command... -> "wall-ms cpu-ms" medians over the runs
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }  # pid -> its CPU and its children's
time_runs() {
  local walls=() cpus=() t0 t1 c0 c1 me=$BASHPID
  for ((r = 0; r < runs; r++)); do
    c0=$(cpu_ticks "$me")
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    c1=$(cpu_ticks "$me")
    walls+=($(((t1 - t0) / 1000000)))
    cpus+=($(((c1 - c0) * 1000 / $(getconf CLK_TCK))))
  done
  echo "$(printf '%s\n' "${walls[@]}" | median) $(printf '%s\n' "${cpus[@]}" | median)"
}

measure() {
  local label=$1 before after git ours base
  # Settle: a run of each, so that both start from what the other left (tokens, valid bits).
  git -C "$repo" status --porcelain > /dev/null
  before=$(git -C "$repo" status --porcelain=v2 --untracked-files=all)
  (cd "$repo" && "$binary" > /dev/null 2>&1) || { echo "frondelle failed on $label"; exit 1; }
  git=$(time_runs git -C "$repo" status --porcelain=v2 --untracked-files=no)
  ours=$(cd "$repo" && time_runs "$binary")
  if [ -n "$baseline" ]; then
    base=$(cd "$repo" && time_runs "$baseline")
  fi
  after=$(git -C "$repo" status --porcelain=v2 --untracked-files=all)
  if [ "$before" != "$after" ]; then
    echo "$label: the run changed the repository's status"; exit 1
  fi
  if [ -n "$(git -C "$repo" stash list)" ]; then
    echo "$label: a stash entry was left behind"; exit 1
  fi
  awk -v l="$label" -v g="$git" -v o="$ours" 'BEGIN {
    split(g, gs, " "); split(o, os, " ")
    printf "%-26s git status %5d ms (cpu %5d)   frondelle %5d ms (cpu %5d)   ratio %.2f (cpu %.2f)\n",
      l, gs[1], gs[2], os[1], os[2], os[1] / gs[1], os[2] / (gs[2] > 0 ? gs[2] : 1)
  }'
  if [ -n "$baseline" ]; then
    awk -v l="$label" -v g="$git" -v b="$base" 'BEGIN {
      split(g, gs, " "); split(b, bs, " ")
      printf "%-26s git status %5d ms (cpu %5d)   baseline  %5d ms (cpu %5d)   ratio %.2f (cpu %.2f)\n",
        l, gs[1], gs[2], bs[1], bs[2], bs[1] / gs[1], bs[2] / (gs[2] > 0 ? gs[2] : 1)
    }'
  fi
}

echo "$(date +%T) watching it..."
git -C "$repo" config core.fsmonitor .git/hooks/query-watchman
# The first question makes watchman crawl the tree; the next ones are what a user sees.
git -C "$repo" status --porcelain > /dev/null
git -C "$repo" status --porcelain > /dev/null
echo "$(date +%T) measuring..."
measure "watchman, $staged staged"

git -C "$repo" config --unset core.fsmonitor
measure "no monitor, $staged staged"
