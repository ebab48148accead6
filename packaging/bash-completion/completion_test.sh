#!/usr/bin/env bash
# The bash completions offer what each position takes. bash-completion's
# helpers are stood in for: _init_completion splits the line given here, and
# _filedir answers "<files>" so a file position shows.
# usage: completion_test.sh SMTOOL SMTOKEND
set -uo pipefail
smtool=$1 smtokend=$2
here=$(dirname "$0")
_filedir() { COMPREPLY=("<files>"); }
_init_completion() {
  words=("${LINE[@]}")
  cword=$((${#LINE[@]} - 1))
  cur=${LINE[cword]}
  prev=${LINE[cword - 1]:-}
}
# shellcheck source=/dev/null
source "$here/smtool"
# shellcheck source=/dev/null
source "$here/smtokend"

failures=0
# line (the last word is the one being completed) | function | a word that must be offered
check() {
  local line=$1 fn=$2 want=$3
  read -r -a LINE <<<"$line"
  [[ $line == *" " ]] && LINE+=("")
  COMPREPLY=()
  "$fn"
  if [[ " ${COMPREPLY[*]} " != *" $want "* ]]; then
    echo "FAIL: '$line' offers '${COMPREPLY[*]}', not '$want'"
    failures=$((failures + 1))
  fi
}
check "$smtool " _smtool md5
check "$smtool en" _smtool encrypt
check "$smtool --ver" _smtool --version
check "$smtool key " _smtool generate
check "$smtool rsa gen" _smtool generate
check "$smtool encrypt --k" _smtool --key
check "$smtool encrypt --key 1 " _smtool "<files>"
check "$smtool md5 " _smtool "<files>"
check "$smtool --pin-file " _smtool "<files>"
check "$smtokend " _smtokend init
check "$smtokend --log-level " _smtokend debug
check "$smtokend ctl " _smtokend remove
check "$smtokend init --pin" _smtokend --pin-file
((failures == 0)) && echo "completions ok"
exit $((failures > 0))
