#!/usr/bin/env bash
# smtool.exe under Wine through the test driver to the scripted peer (its
# "token" script: an open frame gets a channel, a random frame the bytes
# RandomByte(k, i) of wintest/device_script.h, any other frame success
# without data). One table of cases, then Ctrl-C during `watch`, then the
# device without a peer. Run as
#
#   scripted_peer bash smtool_test.sh PATH/smtool.exe
#
# in the prefix of scripts/wine-env.sh with the driver started.
set -uo pipefail
tool=${1:?usage: smtool_test.sh PATH/smtool.exe}
. "$(dirname "$0")/../../scripts/private-dir.sh"
work=$(secmodule_private_dir smtool-exe-test)
trap 'rm -rf "$work"' EXIT
failures=0
stdin=/dev/null

fail() {
  echo "FAILED $1: $2" >&2
  echo "--- stdout:" >&2
  cat "$work/out" >&2
  echo "--- stderr:" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
}

# check NAME EXIT STDOUT_HAS STDERR_HAS ARGS...: runs smtool.exe with ARGS
# and stdin from $stdin; the exit code must be EXIT, stdout must hold
# STDOUT_HAS and stderr STDERR_HAS (an empty STDERR_HAS: stderr stays
# empty, as there is neither prompt nor progress without a console).
check() {
  local name=$1 want=$2 outHas=$3 errHas=$4
  shift 4
  local rc=0
  wine "$tool" "$@" <"$stdin" >"$work/out" 2>"$work/err" || rc=$?
  if ((rc != want)); then fail "$name" "exit code $rc, not $want"; return; fi
  if [[ -n "$outHas" ]] && ! grep -qF -- "$outHas" "$work/out"; then fail "$name" "stdout lacks '$outHas'"; return; fi
  if [[ -z "$errHas" && -s "$work/err" ]]; then fail "$name" "stderr is not empty"; return; fi
  if [[ -n "$errHas" ]] && ! grep -qF -- "$errHas" "$work/err"; then fail "$name" "stderr lacks '$errHas'"; return; fi
  echo "ok $name"
}

check Version 0 "smtool 1.0.0" "" --version
check RandomJsonIsHex 0 '"random": "01080f16"' "" --json random 4
check RandomQuietOnAPipeIsRaw 0 "" "" -q random 3
check DiagReachesTheDriver 0 '"reachable": true' "" --json diag
check UnknownCommand 2 "" "subcommand" frobnicate
check UnknownCommandJson 2 '"exit": 2' "" --json frobnicate
check RandomNeedsALength 2 "" "not in range" random 0
check NoPinSourceAndNoConsole 2 "" "--pin-file" login
check PinEnvironmentNotSet 2 "" "is not set" login --pin-env SMTOOL_UNSET_VARIABLE
check PinFileMissing 2 "" "cannot read the PIN from $work/none" --pin-file "$work/none" login

# Bytes reach a pipe unchanged. The k-th random frame's bytes are
# k * 31 + i * 7 + 1: 256 of them take every value once, 0x0a among them,
# which a text-mode stdout would turn into 0x0d 0x0a.
check RandomIntoAPipeIsBinary 0 "" "" random 256
first=$(od -An -tu1 -N1 "$work/out" | tr -d ' ')
expected=""
for ((i = 0; i < 256; i++)); do expected+=$(printf '\\x%02x' $(((first + i * 7) & 255))); done
printf '%b' "$expected" >"$work/expected"
cmp -s "$work/expected" "$work/out" || fail RandomIntoAPipeIsBinary "stdout is not the 256 random bytes"

# Bytes reach stdin unchanged too: line ends, a NUL and the Ctrl-Z that
# ends a text-mode read, hashed on the host (md5 needs no token).
printf 'a\r\nb\0c\x1ad\n' >"$work/binary"
stdin=$work/binary
check Md5OfBinaryStdin 0 "$(md5sum <"$work/binary" | cut -d' ' -f1)" "" -q md5
stdin=/dev/null

# Ctrl-C (SIGINT, which Wine turns into CTRL_C_EVENT for the handler of
# SetConsoleCtrlHandler) ends the wait of `watch` once it says it waits.
mkfifo "$work/watch"
wine "$tool" watch </dev/null >"$work/watch" 2>"$work/err" &
watchPid=$!
exec {watchOut}<"$work/watch"
if read -r line <&"$watchOut" && [[ $line == waiting:* ]]; then
  kill -INT "$watchPid"
  rc=0
  wait "$watchPid" || rc=$?
  : >"$work/out"
  if ((rc != 1)); then
    fail WatchEndsOnCtrlC "exit code $rc, not 1"
  elif ! grep -qF "interrupted before the token was removed" "$work/err"; then
    fail WatchEndsOnCtrlC "stderr lacks the interruption"
  else
    echo "ok WatchEndsOnCtrlC"
  fi
else
  kill "$watchPid" 2>/dev/null
  wait "$watchPid"
  : >"$work/out"
  fail WatchEndsOnCtrlC "watch did not say it waits"
fi
exec {watchOut}<&-

# The PIN from the console: under a pseudo-terminal (script) Wine gives the
# tool a console; the PIN is typed once the prompt is up, must not be
# echoed, and reaches the login (the scripted token then fails the status
# read that follows it). Wine's console for a pseudo-terminal sometimes
# drops what is typed in the moment after the prompt appears (about one
# run in ten here), hence the pause before typing.
coproc CONSOLE { script -qfec "wine '$tool' login" /dev/null 2>&1; }
consolePid=$CONSOLE_PID
exec {consoleIn}>&"${CONSOLE[1]}" {consoleOut}<&"${CONSOLE[0]}"
: >"$work/err"
if read -r -d ':' prompt <&"$consoleOut" && [[ $prompt == *PIN ]]; then
  sleep 1
  printf 'typed-pin-4711\r' >&"$consoleIn"
  exec {consoleIn}>&-
  cat <&"$consoleOut" >"$work/out"
  rc=0
  wait "$consolePid" || rc=$?
  if grep -qF "typed-pin-4711" "$work/out"; then
    fail PinFromTheConsoleIsNotEchoed "the PIN was echoed"
  elif ! grep -qF "reading the module status" "$work/out"; then
    fail PinFromTheConsoleIsNotEchoed "the login did not run (exit code $rc)"
  else
    echo "ok PinFromTheConsoleIsNotEchoed"
  fi
else
  : >"$work/out"
  fail PinFromTheConsoleIsNotEchoed "no PIN prompt on the console"
  kill "$consolePid" 2>/dev/null
  wait "$consolePid"
fi
exec {consoleIn}>&- {consoleOut}<&-

# Last, as it takes the peer away: without PeerPort the driver fails every
# open, and the tool says there is no token.
wine reg delete 'HKLM\System\CurrentControlSet\Services\trnusb' /v PeerPort /f >/dev/null 2>&1
check NoToken 3 "" "no token found" info
check NoTokenJson 3 '"status": 1' "" --json random 4

if ((failures > 0)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
