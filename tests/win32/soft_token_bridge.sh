#!/usr/bin/env bash
# A Windows test program through the test driver to a freshly provisioned
# smtokend: provisions a token with the PIN and password of
# tests/support/soft_token_process.h in a private directory
# (scripts/private-dir.sh), runs COMMAND under `wintest/bridge-ctl.sh run`
# with its run directory (the device directory and the daemon's sockets among
# it) in there too, removes the directory and exits with COMMAND's status.
# Run as
#
#   soft_token_bridge.sh PATH/smtokend COMMAND...
#
# in the prefix of scripts/wine-env.sh with the driver started.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/private-dir.sh"
smtokend=${1:?usage: soft_token_bridge.sh PATH/smtokend COMMAND...}
shift
work=$(secmodule_private_dir smtokend-bridge)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/state"
printf '%s\n' 4711-pin >"$work/pin"
printf '%s\n' secure-pw >"$work/password"
"$smtokend" init --state-dir "$work/state" --pin-file "$work/pin" --secure-password-file "$work/password" \
  --kdf-iterations 1000 --weak-kdf-for-tests 2>/dev/null
"$root/wintest/bridge-ctl.sh" run --smtokend "$smtokend" --state-dir "$work/state" --run-dir "$work/run" -- "$@"
