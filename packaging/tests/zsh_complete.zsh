#!/usr/bin/zsh -f
# Prints what zsh offers for the command line $2, with the completion function found in the
# directory $1, one word a line: an interactive zsh on a pseudo-terminal gets the line and a
# Tab, and every word the completion system adds is printed as it is added.
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i || exit 2
# Each marker is typed in two pieces, so that the echo of what was typed does not match it.
wait_for() {
  local line
  while zpty -r shell line; do
    line=${line//$'\r'/}
    [[ $line == *$1* ]] && return 0
    [[ $line == *offered:* ]] && print -r -- ${(Q)${line#*offered:}}
  done
  return 1
}
zpty -w shell "PROMPT='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() { local -a hits; builtin compadd -A hits "$@"; print -rl -- "offe""red:"${^hits}; builtin compadd "$@"; }'
zpty -w shell "bindkey '^I' complete-word"
# The shell throws away what was typed while a command ran: wait for it to be ready.
zpty -w shell "print -r -- set''up-done"
wait_for setup-done >/dev/null || exit 2
zpty -n -w shell "$2"$'\t'
zpty -w shell $'\C-u'"print -r -- end-of-''completion"
wait_for end-of-completion || exit 2
zpty -d shell
