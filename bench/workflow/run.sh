#!/bin/sh
# Builds a repository of 100,000 files with 1,000 staged changes, 100 of them also edited after
# staging, then times the protecting steps of a run (back up, hide, apply, finish) next to
# `git stash push` + `git stash pop --index` on the same state.
#
#   bench/workflow/run.sh <build directory> [scratch directory] [rounds]
set -eu
build=${1:?usage: run.sh <build directory> [scratch directory] [rounds]}
scratch=${2:-$(mktemp -d)}
mkdir -p "$scratch"
rounds=${3:-5}
top=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$top" -B "$build" -DFRONDELLE_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target workflow_bench_driver >/dev/null
driver=$(cd "$build" && pwd)/bench/workflow/workflow_bench_driver

repo=$scratch/repo
export GIT_CONFIG_NOSYSTEM=1 HOME=$scratch
git config --global user.name Bench
git config --global user.email bench@example.com
if [ ! -d "$repo/.git" ]; then
  git init -q -b main "$repo"
  python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    os.makedirs(f"{root}/d{d:03}", exist_ok=True)
    for f in range(100):
        with open(f"{root}/d{d:03}/f{f:02}.txt", "w") as out:
            out.write("".join(f"line {i} of file {d}/{f}\n" for i in range(20)))
PY
  (cd "$repo" && git add -A && git commit -q -m base)
  # 1,000 staged files, one per directory; the first 100 also get an unstaged edit.
  python3 - "$repo" <<'PY'
import sys
root = sys.argv[1]
for d in range(1000):
    with open(f"{root}/d{d:03}/f00.txt", "a") as out:
        out.write("staged line\n")
PY
  (cd "$repo" && git add -u)
  python3 - "$repo" <<'PY'
import sys
root = sys.argv[1]
for d in range(100):
    with open(f"{root}/d{d:03}/f00.txt", "a") as out:
        out.write("unstaged line\n")
PY
fi

cd "$repo"
echo "repository: $(git ls-files | wc -l) files, $(git diff --cached --name-only | wc -l) staged, $(git diff --name-only | wc -l) with unstaged edits"
i=0
while [ "$i" -lt "$rounds" ]; do
  "$driver"
  i=$((i + 1))
done
i=0
while [ "$i" -lt "$rounds" ]; do
  start=$(date +%s.%N)
  git stash push -q
  git stash pop -q --index
  end=$(date +%s.%N)
  echo "git stash push + pop --index: $(echo "$end - $start" | bc) s"
  i=$((i + 1))
done
echo "state unchanged: $(git diff --cached --name-only | wc -l) staged, $(git diff --name-only | wc -l) with unstaged edits, $(git stash list | wc -l) stash entries"
