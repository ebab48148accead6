#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test for
# the default (RelWithDebInfo) and asan (AddressSanitizer + UBSan) presets.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  echo "== $preset =="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
