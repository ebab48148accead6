#!/usr/bin/env bash
# systemd-analyze verify on smtokend.service, with ExecStart pointed at the
# built smtokend (the unit names the packaged /usr/bin/smtokend). Exit 77
# (skipped) without systemd-analyze.
# usage: verify_test.sh UNIT SMTOKEND
set -euo pipefail
unit=$1 smtokend=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not available: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=/usr/bin/smtokend |ExecStart=$smtokend |" "$unit" >"$tmp/smtokend.service"
grep -q "^ExecStart=$smtokend " "$tmp/smtokend.service" || { echo "ExecStart does not start /usr/bin/smtokend"; exit 1; }
# The man page is checked by the packaging test, once installed.
out=$(systemd-analyze verify --man=no "$tmp/smtokend.service" 2>&1) || { echo "$out"; exit 1; }
# verify reports some problems as warnings only; none is expected.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "smtokend.service verifies"
