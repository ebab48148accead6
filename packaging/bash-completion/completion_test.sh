#!/usr/bin/env bash
# The bash completions offer what each position takes. bash-completion's
# helpers are stood in for: _init_completion splits the line given here, and
# _filedir answers "<files>" (or "<dirs>" for -d) so a file position shows.
# usage: completion_test.sh SMTOOL SMTOKEND COMPLETIONS_DIR
set -uo pipefail
smtool=$1 smtokend=$2 completions=$3
_filedir() { if [[ ${1-} == -d ]]; then COMPREPLY=("<dirs>"); else COMPREPLY=("<files>"); fi; }
_init_completion() {
  words=("${LINE[@]}")
  cword=$((${#LINE[@]} - 1))
  cur=${LINE[cword]}
  prev=${LINE[cword - 1]:-}
}
# shellcheck source=/dev/null
source "$completions/smtool"
# shellcheck source=/dev/null
source "$completions/smtokend"

failures=0
# Completes `line` (the last word is the one being completed) with `fn`.
complete_line() {
  local line=$1 fn=$2
  read -r -a LINE <<<"$line"
  [[ $line == *" " ]] && LINE+=("")
  COMPREPLY=()
  "$fn"
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# line | function | a word that must be offered
check() {
  complete_line "$1" "$2"
  [[ " ${COMPREPLY[*]} " == *" $3 "* ]] || fail "'$1' offers '${COMPREPLY[*]}', not '$3'"
}
# line | function | a word that must be offered exactly once
check_once() {
  complete_line "$1" "$2"
  local n=0 w
  for w in "${COMPREPLY[@]}"; do [[ $w == "$3" ]] && n=$((n + 1)); done
  ((n == 1)) || fail "'$1' offers '$3' $n times: '${COMPREPLY[*]}'"
}
# line | function: nothing may be offered (a value no list knows, such as a handle)
check_nothing() {
  complete_line "$1" "$2"
  ((${#COMPREPLY[@]} == 0)) || fail "'$1' offers '${COMPREPLY[*]}', nothing expected"
}

# Commands, subcommands, options, files.
check "$smtool " _smtool md5
check "$smtool en" _smtool encrypt
check "$smtool --ver" _smtool --version
check "$smtool key " _smtool generate
check "$smtool rsa gen" _smtool generate
check "$smtool encrypt --k" _smtool --key
check "$smtool encrypt --key 1 " _smtool "<files>"
check "$smtool md5 " _smtool "<files>"
check "$smtool --pin-file " _smtool "<files>"
check "$smtool --device-dir " _smtool "<dirs>"
check "$smtool --json encrypt -o " _smtool "<files>"
# The options of a command and the global ones it takes too, each once.
check_once "$smtool encrypt --" _smtool --help
check_once "$smtool encrypt --" _smtool --json
check_once "$smtool key generate --" _smtool --type
check "$smtool key generate --pin-" _smtool --pin-file
# The values of options that take one of a set.
table=(
  "key generate --type |aes128"
  "key generate --type |des3"
  "key import --algorithm |aes128-clear"
  "key import --algorithm |des3-wrapped"
  "key export --algorithm des2-|des2-kek"
  "encrypt --mode |ecb"
  "decrypt --key 1 --mode |cbc"
  "encrypt --iv |random"
  "decrypt --iv |zero"
  "kek write --slot |3"
  "kek read --form |2"
  "kek import --form |0"
  "rsa import --form |1"
  "hash --mode |0"
  "cert get |2"
  "cert verify --issuer-slot |0"
  "rsa basic |1"
  "--json cert pubkey --slot |1"
)
for row in "${table[@]}"; do check "$smtool ${row%|*}" _smtool "${row#*|}"; done
check_nothing "$smtool encrypt --key " _smtool
check_nothing "$smtool random " _smtool
# A value is not taken for a command: after --type's value the options follow.
check "$smtool key generate --type aes128 --" _smtool --help

check "$smtokend " _smtokend init
check "$smtokend --log-level " _smtokend debug
check "$smtokend ctl " _smtokend remove
check "$smtokend init --pin" _smtokend --pin-file
check "$smtokend init --state-dir " _smtokend "<dirs>"
check "$smtokend --pid-file " _smtokend "<files>"
check_once "$smtokend init --" _smtokend --help
((failures == 0)) && echo "completions ok"
exit $((failures > 0))
