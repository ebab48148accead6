#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test for
# the default (RelWithDebInfo) and asan (AddressSanitizer + UBSan) presets,
# and the concurrency and lifecycle tests under ThreadSanitizer (the tsan
# preset runs everything but the single-threaded length-word sweep, which is
# slow under TSan and already runs in the other two). Last, the Windows
# stage (scripts/test-win32.sh): the win32 preset built with mingw-w64 and
# its tests run under Wine, with no display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run() {
  local preset=$1
  shift
  echo "== $preset =="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}
run default
run asan
run tsan -E 'ResponseSweep'
scripts/test-win32.sh
