#!/usr/bin/env bash
# The artifacts of `make package`, each used as a user would: the Debian package installed with
# apt-get, the portable program run from a directory of its own, the npm packages installed
# offline into a new JavaScript project. Each then installs the hook and a real commit goes
# through it. Needs root (apt-get), node and npm. Usage: artifacts_test.sh <dist>
set -euo pipefail
dist=$(cd "$1" && pwd)
tarball=$(basename "$dist"/frondelle-*-linux-x86_64.tar.gz)
version=${tarball#frondelle-}
version=${version%-linux-x86_64.tar.gz}
failures=0
checks=0
check() {  # check <what> <condition...>
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@" >"$work/check.log" 2>&1; then
        echo "ok: $what"
    else
        echo "FAIL: $what" >&2
        cat "$work/check.log" >&2
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
deb_installed=
cleanup() {
    if [[ -n $deb_installed ]]; then
        apt-get remove -y -qq frondelle >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name "A User"
git config --global user.email user@example.com
git config --global init.defaultBranch main
# Without any frondelle of this machine on the search path: the one under test is the only one.
base_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
for dir in ${base_path//:/ }; do
    if [[ -e $dir/frondelle && $dir != /usr/bin ]]; then
        echo "warning: $dir/frondelle is on the search path" >&2
    fi
done

# A repository whose configuration runs a fixer on *.txt, a file staged with a line to fix and
# an unstaged edit further down; `$@` installs the hook (run inside the repository). Then a
# commit through the hook must commit the fix, keep the unstaged edit, and leave no stash entry.
commit_through_hook() {
    local repo=$1
    shift
    mkdir -p "$repo"
    (
        cd "$repo"
        [[ -d .git ]] || git init -q
        mkdir -p tools
        printf '#!/bin/sh\nsed -i s/teh/the/ "$@"\n' >tools/fix
        chmod +x tools/fix
        printf '"*.txt": ./tools/fix\n' >.frondelle.yml
        printf 'first\nsecond\nthird\nfourth\nfifth\n' >notes.txt
        git add -A
        git commit -qm start --no-verify
        "$@" >"$work/init.out" 2>&1
        sed -i 's/^first$/teh first/' notes.txt
        git add notes.txt
        sed -i 's/^fifth$/fifth, not staged/' notes.txt
        git commit -qm "with a typo" >"$work/commit.out" 2>&1
    ) || { cat "$work/init.out" "$work/commit.out" >&2 || true; return 1; }
    [[ $(git -C "$repo" show HEAD:notes.txt | head -1) == "the first" ]] &&
        [[ $(git -C "$repo" log -1 --format=%s) == "with a typo" ]] &&
        [[ $(head -1 "$repo/notes.txt") == "the first" && $(tail -1 "$repo/notes.txt") == "fifth, not staged" ]] &&
        [[ -z $(git -C "$repo" stash list) ]]
}

hook_of() {
    cat "$1/.git/hooks/pre-commit"
}

echo "== The Debian package"
deb=$(ls "$dist"/frondelle_"$version"-*_amd64.deb)
check "apt-get installs $(basename "$deb")" apt-get install -y -qq "$deb"
deb_installed=1
check "the package holds the program, the manual page and the completions" bash -c '
    files=$(dpkg -L frondelle)
    for f in /usr/bin/frondelle /usr/share/man/man1/frondelle.1.gz /usr/share/bash-completion/completions/frondelle \
             /usr/share/zsh/vendor-completions/_frondelle /usr/share/fish/vendor_completions.d/frondelle.fish; do
        grep -qx "$f" <<<"$files" || { echo "missing $f" >&2; exit 1; }
    done'
check "it depends only on packages Debian has" bash -c '
    for dep in $(dpkg-query -W -f="\${Depends}" frondelle | tr "," "\n" | sed -E "s/[(|].*//"); do
        apt-cache show "$dep" >/dev/null 2>&1 || { echo "no Debian package $dep" >&2; exit 1; }
    done'
check "man finds the manual page" env MANPAGER=cat man -w frondelle
check "the installed program runs" env PATH=$base_path frondelle --version
check "a commit goes through the hook the installed program writes" \
    env PATH=$base_path bash -c "$(declare -f commit_through_hook); work=$work; commit_through_hook $work/deb-repo frondelle init"
check "the hook calls the installed program" grep -q "^/usr/bin/frondelle \"\$@\"" "$work/deb-repo/.git/hooks/pre-commit"
apt-get remove -y -qq frondelle >/dev/null
deb_installed=
check "removing the package removes the program" test ! -e /usr/bin/frondelle

echo "== The portable program"
tar -C "$work" -xzf "$dist/frondelle-$version-linux-x86_64.tar.gz"
# A directory of its own, with a space in its name, far from any build.
mkdir -p "$work/my tools"
mv "$work/frondelle-$version-linux-x86_64" "$work/my tools/frondelle"
portable="$work/my tools/frondelle/frondelle"
check "it is statically linked: no program interpreter, no shared library" bash -c '
    ! readelf -lW "$1" | grep -q "INTERP" && ! readelf -dW "$1" | grep -q "(NEEDED)"' _ "$portable"
check "it asks for no C library version" bash -c '! objdump -T "$1" 2>/dev/null | grep -q GLIBC_' _ "$portable"
check "it runs from its own directory" bash -c 'cd "$(dirname "$1")" && ./frondelle --version | grep -qx "frondelle $2"' _ "$portable" "$version"
check "a commit goes through the hook it writes" \
    env PATH=$base_path bash -c "$(declare -f commit_through_hook); work=$work; commit_through_hook $work/portable-repo '$portable' init"
check "the hook calls it by its own path" grep -qF "'$portable' \"\$@\"" "$work/portable-repo/.git/hooks/pre-commit"

echo "== The npm packages"
project="$work/a JavaScript project"
mkdir -p "$project"
# Nothing may come from a registry: an address where none answers stands in for it.
export npm_config_registry=http://127.0.0.1:9/ npm_config_cache=$work/npm-cache npm_config_update_notifier=false \
    npm_config_audit=false npm_config_fund=false
check "npm installs the packages offline" bash -c '
    cd "$1" && npm init -y >/dev/null && git init -q && echo node_modules/ >.gitignore &&
    npm install --offline --save-dev "$2"/npm/frondelle-linux-x64-"$3".tgz "$2"/npm/frondelle-"$3".tgz' \
    _ "$project" "$dist" "$version"
check "npx runs the program through the launcher" bash -c 'cd "$1" && npx --offline frondelle --version | grep -qx "frondelle $2"' \
    _ "$project" "$version"
check "the launcher ends with the program's exit status" bash -c 'cd "$1"; npx --offline frondelle --no-such-option 2>/dev/null; test $? -eq 2' \
    _ "$project"
check "a commit goes through the hook 'npx frondelle init' writes" \
    env PATH=$base_path bash -c "$(declare -f commit_through_hook); work=$work; commit_through_hook '$project' npx --offline frondelle init"
check "the hook calls the program inside the project" \
    grep -q '^\./node_modules/@frondelle/linux-x64/bin/frondelle "\$@"' "$project/.git/hooks/pre-commit"

echo "$((checks - failures)) passed, $failures failed"
test "$failures" -eq 0
