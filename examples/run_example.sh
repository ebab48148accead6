#!/usr/bin/env bash
# Runs one example program against a soft token provisioned for the run:
# a fresh state and device directory in a private temporary directory, a
# PIN made now and handed to the example in a file, the daemon stopped and
# everything removed at the end.
# usage: run_example.sh SMTOKEND NAME PROGRAM [PKCS11_MODULE]
set -euo pipefail
smtokend=$1 name=$2 program=$3 module=${4:-}

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/smex-XXXXXX")
pid=""
child=""
cleanup() {
  if [[ -n "$child" ]] && kill -0 "$child" 2>/dev/null; then kill "$child" 2>/dev/null || true; fi
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    # The daemon holds its state directory's lock until it has exited.
    flock "$work/state/smtokend.lock" true 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/pin"
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
"$smtokend" init --state-dir "$work/state" --pin-file "$work/pin" --secure-password-file "$work/password" \
  --kdf-iterations 1000 --weak-kdf-for-tests 2>"$work/init.log" || { cat "$work/init.log"; exit 1; }
"$smtokend" --state-dir "$work/state" --device-dir "$work/dev" --daemon --pid-file "$work/pid" --log-level error
pid=$(cat "$work/pid")
export SECMODULE_DEVICE_DIR=$work/dev

case $name in
  encrypt_file)
    # 10000 bytes: two full pieces and a last one, 16 bytes of padding at most.
    head -c 10000 /dev/urandom >"$work/plain"
    "$program" "$work/pin" "$work/plain" "$work/cipher" "$work/back"
    size=$(stat -c %s "$work/cipher")
    ((size == 10000 + 16 - 10000 % 16)) || { echo "ciphertext of $size bytes"; exit 1; }
    ! cmp -s "$work/plain" "$work/cipher" || { echo "the ciphertext is the plaintext"; exit 1; }
    cmp "$work/plain" "$work/back"
    ;;
  sign_verify)
    "$program" "$work/pin"
    ;;
  wait_removal)
    # The example says when its remove event is in place; the token is
    # pulled out then, and the example must see it and end.
    coproc EXAMPLE { exec "$program"; }
    child=$EXAMPLE_PID
    exec {out}<&"${EXAMPLE[0]}"
    read -r -t 30 line <&"$out" || { echo "the example did not start waiting"; exit 1; }
    echo "$line"
    "$smtokend" ctl --device-dir "$work/dev" remove >/dev/null
    while read -r -t 30 line <&"$out"; do echo "$line"; done
    wait "$child"
    child=""
    ;;
  pkcs11_sign)
    "$program" "$module" "$work/pin"
    ;;
  *)
    echo "run_example.sh: no example named $name" >&2
    exit 2
    ;;
esac
echo "$name: ok"
