#!/usr/bin/env bash
# Runs two builds of frondelle over the same set of broken inputs and ordinary runs, and shows
# every difference in what they print and how they exit. For changes that move code around and
# must leave every message as it was: `scripts/compare-messages.sh OLD NEW` prints nothing and
# exits 0 when the two agree. Durations, temporary paths and stash ids are masked.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OLD-BINARY NEW-BINARY" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-compare-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com \
  GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com LC_ALL=C.UTF-8
unset FRONDELLE FRONDELLE_SKIP

# A fresh repository in "$scratch/<which>/repo" with one committed file and a staged edit of it;
# the case's set-up (a shell snippet, run inside it) then breaks or shapes it.
prepare() {
  local root=$1 setup=$2
  rm -rf "$root" && mkdir -p "$root/repo" && cd "$root/repo" || return 1
  git init -q -b main .
  printf 'one\ntwo\n' > a.txt
  printf 'x = 1\n' > b.py
  printf '"*.txt": "true"\n' > .frondelle.yml
  git add -A && git commit -q -m initial
  printf 'one\ntwo\nthree\n' > a.txt
  git add a.txt
  eval "$setup"
}

mask() {
  sed -E -e 's/[0-9]+(\.[0-9]+)?m?s\b/<time>/g' -e "s#$scratch/(old|new)#<dir>#g" \
    -e 's/\b[0-9a-f]{7,40}\b/<id>/g' -e 's/process [0-9]+/process <pid>/g'
}

# name | set-up | arguments (words)
cases=(
  "plain run|:|"
  "failing command|printf '\"*.txt\": \"false\"\n' > .frondelle.yml|"
  "missing program|printf '\"*.txt\": \"no-such-program-here\"\n' > .frondelle.yml|"
  "fix staged|printf '\"*.txt\": \"sed -i s/three/THREE/\"\n' > .frondelle.yml|"
  "fix conflicting with an unstaged edit|printf '\"*.txt\": \"sed -i s/three/THREE/\"\n' > .frondelle.yml; printf 'one\ntwo\nthree!\n' > a.txt|"
  "YAML structure error|printf '\"*.txt\": [true\n' > .frondelle.yml|"
  "YAML tab indent|printf '\"*.txt\":\n\t- true\n' > .frondelle.yml|"
  "YAML duplicate key|printf '\"*.txt\": true\n\"*.txt\": false\n' > .frondelle.yml|"
  "JSON5 error|rm .frondelle.yml; printf '{\"*.txt\": }\n' > .frondelle.json|"
  "bad glob|printf '\"[*.txt\": \"true\"\n' > .frondelle.yml|"
  "empty command|printf '\"*.txt\": \"\"\n' > .frondelle.yml|"
  "no configuration|rm .frondelle.yml|"
  "two configurations|printf '{}' > .frondelle.json|"
  "configuration named that is missing||--config nothing.yml"
  "unknown option||--no-such-option"
  "bad concurrency||--concurrent maybe"
  "bad max-arg-length||--max-arg-length -1"
  "unknown diff range||--diff no-such-rev"
  "files outside the tree||--files ../elsewhere.txt"
  "missing file||--files missing.txt"
  "unstaged mode|printf 'y\n' > new.txt|--unstaged"
  "nothing staged|git reset -q|"
  "not a repository|rm -rf .git|"
  "corrupt index|printf 'DIRC garbage' > .git/index|"
  "held index lock|: > .git/index.lock|"
  "broken git config|printf '[core\n' >> .git/config|"
  "check|printf '\"*.txt\": [true\n' > .frondelle.yml|check"
  "recover with nothing to recover||recover"
  "recover unknown id||recover 0123abc"
  "init||init"
  "init twice|\"\$binary\" init >/dev/null 2>&1|init"
  "help||--help"
  "version||--version"
  "dry run||--dry-run"
  "verbose||--verbose"
  "skip by environment|export FRONDELLE_SKIP='*.txt'|"
  "disabled by environment|export FRONDELLE=0|"
)

differences=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name setup args <<< "$entry"
  for which in old new; do
    binary=${!which}
    (
      prepare "$scratch/$which" "$setup" >/dev/null 2>&1
      # shellcheck disable=SC2086  # the arguments are words on purpose
      "$binary" $args > "$scratch/$which.out" 2> "$scratch/$which.err" < /dev/null
      echo "exit $?" > "$scratch/$which.status"
      git status --porcelain > "$scratch/$which.status-git" 2>&1
    )
  done
  for part in out err status status-git; do
    if ! diff -u --label "old $name ($part)" --label "new $name ($part)" \
        <(mask < "$scratch/old.$part") <(mask < "$scratch/new.$part"); then
      differences=$((differences + 1))
    fi
  done
done
if [ "$differences" -ne 0 ]; then
  echo "$differences differences" >&2
  exit 1
fi
