#!/usr/bin/env bash
# The Windows stage: installs what is missing (scripts/win32-deps.sh),
# builds the soft token for this machine (default preset), configures and
# builds the win32 preset, starts a throw-away wineserver on
# the build tree's prefix (scripts/wine-env.sh) and the test driver, runs
# ctest --preset win32, and ends only the wineserver it started. Needs no
# display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/win32-deps.sh >/dev/null

jobs=$(nproc)
# The soft token behind the test driver runs on this machine: smtokend of
# the default preset.
[ -e build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target smtokend >/dev/null

echo "== win32 =="
cmake --preset win32
cmake --build --preset win32 -j "$jobs"

. scripts/wine-env.sh
wintest/driver-ctl.sh start build/win32/wintest/driver/trnusb.sys
ctest --preset win32 "$@"
