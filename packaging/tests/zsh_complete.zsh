#!/usr/bin/zsh -f
# Prints what zsh offers for the command line $2, with the completion function found in the
# directory $1, one word a line: an interactive zsh on a pseudo-terminal gets the line and a
# Tab, and every word the completion system adds is printed as it is added.
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i || exit 2
# Reads the shell's output up to the line holding $1, printing the words offered on the way.
# A read may end within a line, so whole lines are taken from what was read. Each marker is
# typed in two pieces, so that the echo of what was typed does not match it.
pending=
wait_for() {
  local chunk line
  while zpty -r shell chunk; do
    pending+=$chunk
    while [[ $pending == *$'\n'* ]]; do
      line=${${pending%%$'\n'*}//$'\r'/}
      pending=${pending#*$'\n'}
      [[ $line == *$1* ]] && return 0
      [[ $line == *offered:* ]] && print -r -- ${(Q)${line#*offered:}}
    done
  done
  return 1
}
zpty -w shell "PROMPT='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() { local -a hits; builtin compadd -A hits "$@"; print -rl -- "offe""red:"${^hits}; builtin compadd "$@"; }'
zpty -w shell "bindkey '^I' complete-word"
# Keys typed before the line editor has taken over the terminal may be lost: it says when it
# has, once the setup is done.
zpty -w shell "zle-line-init() { print -r -- line-''editor-ready }; zle -N zle-line-init"
zpty -w shell "print -r -- set''up-done"
wait_for setup-done >/dev/null || exit 2
wait_for line-editor-ready >/dev/null || exit 2
zpty -n -w shell "$2"$'\t'
zpty -w shell $'\C-u'"print -r -- end-of-''completion"
wait_for end-of-completion || exit 2
zpty -d shell
