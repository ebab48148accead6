#!/usr/bin/env bash
# The soft token behind the test driver: starts smtokend on a provisioned
# state directory with its loopback TCP listener, hands the listener's port
# and secret to the driver (PeerPort and PeerSecret under the driver's
# service key), optionally (re)starts the driver, and stops exactly what it
# started. Needs the Wine environment of scripts/wine-env.sh (sourced).
#
#   wintest/bridge-ctl.sh start --smtokend PATH --state-dir DIR --run-dir DIR [--driver PATH/trnusb.sys]
#   wintest/bridge-ctl.sh stop --run-dir DIR
#   wintest/bridge-ctl.sh run --smtokend PATH --state-dir DIR --run-dir DIR [--driver PATH] -- COMMAND...
#
# The run directory (made with mode 0700 if it is missing) holds what the
# script starts: the device directory (device/), so that `smtokend ctl
# --device-dir RUN/device remove` and the other control commands work as on
# Linux, the secret file (bridge: "port N" and "secret HEX", mode 0600), the
# daemon's pid file and its log. `run` starts, runs COMMAND, stops, and exits
# with COMMAND's status. The secret reaches the registry through `wine reg
# import` of a 0600 file that is removed at once, never a command line.
set -euo pipefail
: "${WINEPREFIX:?source scripts/wine-env.sh first}"

here=$(cd "$(dirname "$0")" && pwd)
key='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\trnusb'

usage() {
  sed -n 's/^#   //p' "$0" >&2
  exit 2
}

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
smtokend='' state='' run='' driver=''
while [ $# -gt 0 ]; do
  case "$1" in
    --smtokend) smtokend=${2:?}; shift 2 ;;
    --state-dir) state=${2:?}; shift 2 ;;
    --run-dir) run=${2:?}; shift 2 ;;
    --driver) driver=${2:?}; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ -n "$run" ] || usage

stop() {
  local pid
  if [ -f "$run/smtokend.pid" ]; then
    pid=$(cat "$run/smtokend.pid")
    # Only the daemon this script started: its pid file, and the process
    # behind it still the smtokend of this run directory.
    if [ -n "$pid" ] && grep -qs -- "$run/device" "/proc/$pid/cmdline"; then
      kill -TERM "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do
        # The daemon removes its pid file as it exits.
        [ -e "$run/smtokend.pid" ] || break
        sleep 0.05
      done
    fi
    rm -f "$run/smtokend.pid"
  fi
  rm -f "$run/bridge"
  if [ -e "$run/driver-started" ]; then
    "$here/driver-ctl.sh" stop
    rm -f "$run/driver-started"
  fi
}

start() {
  [ -n "$smtokend" ] && [ -n "$state" ] || usage
  mkdir -p "$run"
  chmod 700 "$run"
  mkdir -p "$run/device"
  chmod 700 "$run/device"
  rm -f "$run/bridge"
  "$smtokend" --state-dir "$state" --device-dir "$run/device" --daemon --pid-file "$run/smtokend.pid" \
    --tcp-listen 127.0.0.1:0 --tcp-secret-file "$run/bridge" 2>>"$run/smtokend.log" \
    || { echo "bridge-ctl: smtokend did not start (see $run/smtokend.log)" >&2; cat "$run/smtokend.log" >&2; exit 1; }
  local port secret
  port=$(awk '$1 == "port" { print $2 }' "$run/bridge")
  secret=$(awk '$1 == "secret" { print $2 }' "$run/bridge")
  [ -n "$port" ] && [ ${#secret} -eq 64 ] || { echo "bridge-ctl: $run/bridge is not a secret file" >&2; stop; exit 1; }
  (
    umask 077
    printf 'REGEDIT4\n\n[%s]\n"PeerPort"=dword:%08x\n"PeerSecret"=hex:%s\n' \
      "$key" "$port" "$(echo "$secret" | sed 's/../&,/g; s/,$//')" >"$run/peer.reg"
  )
  local imported=0
  wine reg import "$run/peer.reg" </dev/null >/dev/null 2>&1 && imported=1
  rm -f "$run/peer.reg"
  if [ "$imported" != 1 ]; then
    echo "bridge-ctl: wine reg import failed" >&2
    stop
    exit 1
  fi
  if [ -n "$driver" ]; then
    "$here/driver-ctl.sh" start "$driver"
    touch "$run/driver-started"
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  run)
    # Exits with COMMAND's status (set -e), stopping on the way out.
    [ $# -gt 0 ] || usage
    start
    trap stop EXIT
    trap 'exit 130' INT TERM
    "$@"
    ;;
  *) usage ;;
esac
