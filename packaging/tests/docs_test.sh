#!/usr/bin/env bash
# The manual page and the shell completions, checked as their users meet them: the page as man
# renders it, each completion script in its own shell. Everything the program's help lists must
# be there. Usage: docs_test.sh <directory of the generated files> <frondelle>
set -euo pipefail
docs=$(cd "$1" && pwd)
program=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
failures=0
checks=0
check() {  # check <what> <condition...>
    local what=$1
    shift
    checks=$((checks + 1))
    if ! "$@"; then
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
# A repository with a branch, a tag, a stash entry and a file, for the completions that ask git
# or the file system.
repo=$work/repo
git init -q "$repo"
cd "$repo"
echo one >a-file
git add a-file
git commit -qm one
git branch topic
git tag v1
echo two >a-file
git stash -q

# The options a command's own help lists: "frondelle [words] --help".
help_options() {
    "$program" "$@" --help | grep -oE '^ {2,6}(-[a-zA-Z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+|-[a-zA-Z]' | sort -u
}

# ---- The manual page.
man_text=$(groff -man -Tascii -P-cbou -ww "$docs/frondelle.1" 2>"$work/groff-warnings")
check "groff has no warnings about the page: $(cat "$work/groff-warnings")" test ! -s "$work/groff-warnings"
check "the compressed page is the page" cmp -s <(gzip -dc "$docs/frondelle.1.gz") "$docs/frondelle.1"
version=$("$program" --version)
check "the page names the version '$version'" grep -qF -- "$version" "$docs/frondelle.1"
for command in "" init check recover; do
    for option in $(help_options $command); do
        check "the page describes '$option' of '$command'" grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$man_text"
    done
done
for command in init check recover help; do
    check "the page describes the command '$command'" grep -qE "^ *frondelle $command" <<<"$man_text"
done

# ---- The completions. Each prints the words its shell offers for a command line.
bash_offers() {
    bash --norc --noprofile -c '
        source "$1"
        # The words as readline splits them: at blanks, and around "=" (COMP_WORDBREAKS).
        line=$2
        read -ra COMP_WORDS <<<"${line//=/ = }"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        _frondelle frondelle "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' bash "$docs/frondelle.bash" "$1"
}
zsh_offers() {
    timeout 60 zsh -f "$here/zsh_complete.zsh" "$docs" "$1"
}
fish_offers() {
    # fish offers "--stash=partial" where the others offer "partial".
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$docs/frondelle.fish" "$1" |
        cut -f1 | sed -E 's/^--[a-z-]+=//'
}

check "bash reads its script" bash -n "$docs/frondelle.bash"
check "zsh reads its script" zsh -n "$docs/_frondelle"
check "fish reads its script" fish --no-config -n "$docs/frondelle.fish"

run_options=$(help_options init --)
all_options=$(help_options)
# The command line, the words that must be offered, the words that must not.
cases=(
    "frondelle |init check recover help|"
    "frondelle --st|--stash|"
    "frondelle --stash |partial tracked untracked|init"
    "frondelle --stash=|partial tracked untracked|"
    "frondelle --concurrent |true false|"
    "frondelle --diff |topic v1 HEAD|a-file"
    "frondelle --files |a-file|"
    "frondelle --files a-file |a-file|"
    "frondelle --all ||init"
    "frondelle --all --st|--stash|init"
    "frondelle -|$all_options|--force"
    "frondelle init --|--force|--stash"
    "frondelle init -- -|$run_options|--force --version"
    "frondelle init -- --stash |partial tracked untracked|"
    "frondelle check --|--help|--stash"
    "frondelle recover |stash@{0}|a-file"
    "frondelle help |init check recover|a-file"
)
for shell in bash zsh fish; do
    for case in "${cases[@]}"; do
        IFS='|' read -r line wanted unwanted <<<"$case"
        offered=$("${shell}_offers" "$line" | sort -u)
        for word in $wanted; do
            check "$shell offers '$word' for '$line' (offered: $(echo $offered))" grep -qxF -- "$word" <<<"$offered"
        done
        for word in $unwanted; do
            check "$shell does not offer '$word' for '$line'" test -z "$(grep -xF -- "$word" <<<"$offered")"
        done
    done
done

echo "$((checks - failures)) passed, $failures failed"
test "$failures" -eq 0
