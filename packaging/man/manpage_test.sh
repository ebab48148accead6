#!/usr/bin/env bash
# Each tool's man page holds every command and option its --help lists
# (walking the subcommands --help names), the sections a user looks for, and
# nothing man warns about.
# usage: manpage_test.sh MAN_DIR SMTOOL SMTOKEND
set -uo pipefail
mandir=$1
shift
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The troff text of one section: the command's .SS block, or OPTIONS for the
# program itself, with the minus signs as plain dashes.
section() {
  local page=$1 heading=$2
  sed 's/\\-/-/g' "$page" | awk -v h="$heading" '
    $0 == h { on = 1; next }
    on && (/^\.SS / || /^\.SH /) { exit }
    on { print }'
}

# Checks the command `path` (words after the tool) and its subcommands.
walk() {
  local tool=$1 page=$2
  shift 2
  local help heading text option sub
  help=$("$tool" "$@" --help) || { fail "$(basename "$tool") $* --help failed"; return; }
  if (($# == 0)); then heading=".SH OPTIONS"; else heading=".SS \"$(basename "$tool") $*\""; fi
  text=$(section "$page" "$heading")
  [[ -n $text ]] || { fail "$page has no section $heading"; return; }
  for option in $(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help" | tr ',' ' '); do
    (($# > 0)) && [[ $option == -h || $option == --help ]] && continue
    grep -qF "\\fB$option\\fR" <<<"$text" || fail "$heading of $page lacks $option"
  done
  for sub in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][^ ]*\) .*/\1/p' <<<"$help"); do
    walk "$tool" "$page" "$@" "$sub"
  done
}

for tool in "$@"; do
  name=$(basename "$tool")
  page=$mandir/$name.1
  [[ -f $page ]] || { fail "no man page $page"; continue; }
  walk "$tool" "$page"
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH $heading" "$page" || fail "$page has no section $heading"
  done
  gzip -dc "$page.gz" | cmp -s - "$page" || fail "$page.gz is not $page compressed"
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns about $page: $warnings"
  fi
done
((failures == 0)) && echo "man pages ok"
exit $((failures > 0))
