#!/usr/bin/env bash
# A demonstration run: a throwaway repository with a configuration and a partially staged file,
# a formatter run through frondelle, then the index and the working tree as git shows them.
set -euo pipefail

binary=$(realpath "${1:-build/src/main/frondelle}")
demo=$(mktemp -d "${TMPDIR:-/tmp}/frondelle-demo-XXXXXX")
trap 'rm -rf "$demo"' EXIT

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
git_demo() { git -C "$demo" "$@"; }

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git init -q -b main "$demo"
git_demo config user.name "Demo User"
git_demo config user.email "demo@example.com"

mkdir -p "$demo/tools"
cat > "$demo/tools/tidy" <<'SH'
#!/bin/sh
# A tiny formatter: strips trailing white space and turns tabs into two spaces.
for f in "$@"; do
  sed -e 's/[[:space:]]*$//' -e 's/\t/  /g' "$f" > "$f.tidy" && mv "$f.tidy" "$f"
done
SH
chmod +x "$demo/tools/tidy"
cat > "$demo/.frondelle.yml" <<'YAML'
# Every text file that is staged gets tidied before the commit.
"*.txt": ./tools/tidy
YAML
printf 'Shopping list\n\n- apples\n- pears\n\nRemember the bags.\n' > "$demo/list.txt"
git_demo add -A && git_demo commit -q -m "Start the list"

# Stage an edit with sloppy white space, then keep editing without staging.
printf 'Shopping list\n\n- apples   \n- pears\n-\tbread\n\nRemember the bags.\n' > "$demo/list.txt"
git_demo add list.txt
printf 'Shopping list\n\n- apples   \n- pears\n-\tbread\n\nRemember the bags (not staged yet).\n' > "$demo/list.txt"

say "Before: staged (git diff --cached)"
git_demo --no-pager diff --cached
say "Before: not staged (git diff)"
git_demo --no-pager diff

say "Running frondelle"
(cd "$demo" && "$binary") && status=0 || status=$?
echo "exit status: $status"

say "After: staged, as it will be committed (git diff --cached)"
git_demo --no-pager diff --cached
say "After: the unstaged edit is still there, tidied too (git diff)"
git_demo --no-pager diff
say "Stash entries left behind (git stash list)"
stash=$(git_demo stash list)
echo "${stash:-(none)}"
exit "$status"
