#!/usr/bin/env bash
# The walkthrough: installs what is missing, builds, starts a freshly
# provisioned soft token and shows the library's capabilities through
# smtool, one line per step; then pulls the token while `smtool watch`
# waits, stops the token and removes everything it made. It keeps only the
# builds.
#
#   scripts/demo.sh             # Linux: smtool and libsecmodule.so, the soft token in a private device directory
#   scripts/demo.sh --windows   # the same steps with smtool.exe and secmodule.dll under Wine, the soft token
#                               # behind the test driver (in a Wine prefix of its own, removed at the end)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: scripts/demo.sh [--windows]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
smtokend="$root/build/default/softtoken/smtokend"
if ((windows)); then
  "$root/scripts/win32-deps.sh" >/dev/null
  echo "building (default preset: smtokend; win32 preset: smtool.exe, secmodule.dll, the test driver)..."
  cmake --preset default >/dev/null
  cmake --build --preset default --target smtokend >/dev/null
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target smtool trnusb_driver >/dev/null
  tool_command=(wine "$root/build/win32/tools/smtool/smtool.exe")
else
  echo "building (default preset)..."
  cmake --preset default >/dev/null
  cmake --build --preset default --target smtool smtokend >/dev/null
  tool_command=("$root/build/default/tools/smtool/smtool")
fi
tool() { "${tool_command[@]}" "$@"; }

umask 077
. "$root/scripts/private-dir.sh"
work=$(secmodule_private_dir smtool-demo)
state="$work/state"
run="$work/run"       # Windows: what wintest/bridge-ctl.sh starts, the device directory among it
dev="$work/dev"
((windows)) && dev="$run/device"
prefix=""
token_pid=""
watch_pid=""

cleanup() {
  local rc=$?
  if [[ -n "$watch_pid" ]] && kill -0 "$watch_pid" 2>/dev/null; then
    kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
  fi
  if ((windows)); then
    # The soft token, then the driver (bridge-ctl stops only what it
    # started), then the wineserver of the demo's own prefix.
    [[ -d "$run" ]] && "$root/wintest/bridge-ctl.sh" stop --run-dir "$run" 2>/dev/null || true
    [[ -n "$prefix" ]] && secmodule_wine_stop
  elif [[ -n "$token_pid" ]]; then
    kill -TERM "$token_pid" 2>/dev/null || true
    # The daemon holds its state directory's lock until it has exited.
    flock "$state/smtokend.lock" true 2>/dev/null || true
  fi
  [[ -n "$prefix" ]] && rm -rf "$prefix"
  rm -rf "$work"
  if ((rc != 0)); then
    echo "demo: failed (exit $rc); the soft token's log was:" >&2
    cat "$log_copy" "$run/smtokend.log" >&2 2>/dev/null || true
  fi
  rm -f "$log_copy"
}
log_copy=$(mktemp "${TMPDIR:-/tmp}/smtokend-log-XXXXXX")
trap cleanup EXIT

step() { printf '%-28s %s\n' "$1" "$2"; }
field() { sed -n "s/^$1: *//p"; }

# Secrets made now, passed in files (never on a command line).
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/pin"
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
echo >>"$work/pin"
echo >>"$work/password"

"$smtokend" init --state-dir "$state" --pin-file "$work/pin" --secure-password-file "$work/password" \
  2>"$log_copy"
if ((windows)); then
  # A Wine prefix of the demo's own in the build tree (wine-env.sh makes it
  # and starts its wineserver; cleanup ends that server and removes it).
  prefix=$(mktemp -d "$root/build/win32/demo-wineprefix-XXXXXX")
  SECMODULE_WINEPREFIX=$prefix . "$root/scripts/wine-env.sh"
  trap cleanup EXIT   # wine-env.sh set its own; cleanup ends that server too
  "$root/wintest/bridge-ctl.sh" start --smtokend "$smtokend" --state-dir "$state" --run-dir "$run" \
    --driver "$root/build/win32/wintest/driver/trnusb.sys"
  token_pid=$(cat "$run/smtokend.pid")
  port=$(awk '$1 == "port" { print $2 }' "$run/bridge")
  step "soft token" "provisioned and serving behind the test driver \\\\.\\trnusb-0 (loopback port $port, pid $token_pid)"
else
  "$smtokend" --state-dir "$state" --device-dir "$dev" --daemon --pid-file "$work/smtokend.pid" \
    --log-level warning 2>>"$log_copy"
  token_pid=$(cat "$work/smtokend.pid")
  export SECMODULE_DEVICE_DIR="$dev"
  step "soft token" "provisioned and serving in $dev (pid $token_pid)"
fi
pin=(--pin-file "$work/pin")

info=$(tool info)
step "information" "firmware $(field firmware <<<"$info"), serial $(field serial <<<"$info"), $(field 'free working keys' <<<"$info") working keys and $(field 'free RSA keys' <<<"$info") RSA keys free"

step "random bytes" "$(tool random 16 | od -An -tx1 | tr -d ' \n')"

tool "${pin[@]}" login >/dev/null
step "login" "PIN accepted (read from a file)"

key=$(tool -q "${pin[@]}" key generate --type aes128)
step "working key" "AES-128 key generated on the token: handle $key"

head -c 4000000 /dev/urandom >"$work/plain"
tool "${pin[@]}" encrypt --key "$key" -i "$work/plain" -o "$work/cipher" >/dev/null
step "encrypt" "4000000 bytes -> $(stat -c %s "$work/cipher") bytes (AES-128-CBC from a random IV in a 24-byte header, padded)"
tool "${pin[@]}" decrypt --key "$key" -i "$work/cipher" -o "$work/back" >/dev/null
cmp -s "$work/plain" "$work/back"
step "decrypt" "back to the same 4000000 bytes"

step "MAC" "$(tool -q "${pin[@]}" mac --key "$key" -i "$work/plain") over the 4 MB file"

mapfile -t pair < <(tool -q "${pin[@]}" rsa generate)
step "key pair" "RSA-1024 generated: public ${pair[0]}, private ${pair[1]}"

tool "${pin[@]}" sign --key "${pair[1]}" -i "$work/plain" -o "$work/sig" >/dev/null
tool verify --key "${pair[0]}" -i "$work/plain" --signature "$work/sig" >/dev/null
step "signature" "made with the private key, verified with the public key"
cp "$work/plain" "$work/changed"
printf '\x5a' | dd of="$work/changed" bs=1 seek=1000 conv=notrunc status=none
if cmp -s "$work/plain" "$work/changed"; then printf '\xa5' | dd of="$work/changed" bs=1 seek=1000 conv=notrunc status=none; fi
set +e
tool verify --key "${pair[0]}" -i "$work/changed" --signature "$work/sig" >/dev/null 2>&1
rc=$?
set -e
((rc == 6))
step "changed byte" "refused (exit code 6: the signature does not verify)"

for slot in 0 1 2; do tool cert get "$slot" -o "$work/cert$slot.pem" >/dev/null; done
step "certificate chain" "3 certificates read: CA in slot 0, slots 1 and 2 issued by it"

pub=$(tool cert pubkey --slot 1)
step "public key extracted" "slot 1: $(field bits <<<"$pub")-bit RSA, exponent $(field exponent <<<"$pub")"

tool cert verify --cert "$work/cert0.pem" --issuer "$work/cert0.pem" >/dev/null
tool cert verify --cert "$work/cert1.pem" --issuer "$work/cert0.pem" >/dev/null
tool cert verify --cert "$work/cert2.pem" --issuer "$work/cert0.pem" >/dev/null
step "certificates verified" "slot 0 by itself, slots 1 and 2 by slot 0"

head -c 6000 /dev/urandom >"$work/nv"
tool "${pin[@]}" nv write --offset 0 -i "$work/nv" >/dev/null
tool nv read --offset 0 --length 6000 -o "$work/nv.back" >/dev/null
cmp -s "$work/nv" "$work/nv.back"
step "non-volatile memory" "6000 bytes written at offset 0 and read back unchanged"

head -c 64 /dev/urandom >"$work/secret"
tool secmem write --password-file "$work/password" --offset 0 -i "$work/secret" >/dev/null
tool secmem read --password-file "$work/password" --offset 0 --length 64 -o "$work/secret.back" >/dev/null
cmp -s "$work/secret" "$work/secret.back"
step "secure memory" "64 bytes written and read back with the secure-memory password"

# Pull the token while `smtool watch` waits: watch says it is waiting once
# its remove event is registered, then says when the removal arrives.
coproc WATCH { exec "${tool_command[@]}" watch; }
watch_pid=$WATCH_PID
exec {watch_out}<&"${WATCH[0]}"
read -r _ <&"$watch_out"
"$smtokend" ctl --device-dir "$dev" remove >/dev/null
read -r removed <&"$watch_out"
wait "$watch_pid"
watch_pid=""
exec {watch_out}<&-
step "token pulled out" "smtool watch: ${removed#removed: }"

if ((windows)); then
  "$root/wintest/bridge-ctl.sh" stop --run-dir "$run"
else
  kill -TERM "$token_pid"
  flock "$state/smtokend.lock" true
fi
token_pid=""
step "soft token" "stopped; temporary state, device directory and files removed"
