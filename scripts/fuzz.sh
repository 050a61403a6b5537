#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build for a fixed time each, starting from the seed
# corpus in fuzz/corpus/ (which is only read). Fails on the first crash, hang or oversized
# allocation, leaving the input that caused it in BUILD_DIR/fuzz-findings/.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build_dir=${1:?usage: scripts/fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: scripts/fuzz.sh BUILD_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
findings="$build_dir/fuzz-findings"
mkdir -p "$findings"

for target in json5 yaml glob shell_words index; do
  work="$build_dir/fuzz-corpus/$target"
  mkdir -p "$work"
  log="$build_dir/fuzz-$target.log"
  # -timeout: one input may take this long; -malloc_limit_mb: no single allocation this large;
  # -rss_limit_mb: the whole process stays below this, sanitizers included.
  if ! "$build_dir/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz_$target failed; the input is in $findings/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: ${runs:-?} inputs in ${seconds}s, no failure"
done
