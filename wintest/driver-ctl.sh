#!/usr/bin/env bash
# Installs and starts, or stops, the test driver trnusb.sys in the Wine
# prefix of scripts/wine-env.sh (which must be sourced: the driver lives in
# that prefix's wineserver and is gone when it ends, so it is started again
# whenever the wineserver starts).
#
#   wintest/driver-ctl.sh start PATH/trnusb.sys   (re)install and start
#   wintest/driver-ctl.sh stop                    stop (runs DriverUnload)
set -euo pipefail
: "${WINEPREFIX:?source scripts/wine-env.sh first}"

service=trnusb
drivers=$WINEPREFIX/drive_c/windows/system32/drivers

stop() { wine net stop "$service" >/dev/null 2>&1 || true; }

case "${1:-}" in
  start)
    sys=${2:?usage: $0 start PATH/trnusb.sys}
    stop
    mkdir -p "$drivers"
    cp "$sys" "$drivers/$service.sys.new"
    mv -f "$drivers/$service.sys.new" "$drivers/$service.sys"
    # sc create fails when the service exists already: that is fine.
    wine sc create "$service" type= kernel start= demand \
      binPath= "C:\\windows\\system32\\drivers\\$service.sys" </dev/null >/dev/null 2>&1 || true
    wine sc start "$service" </dev/null >/dev/null || { echo "driver-ctl: wine sc start $service failed" >&2; exit 1; }
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start PATH/trnusb.sys | stop" >&2
    exit 2
    ;;
esac
