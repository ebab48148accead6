#!/usr/bin/env bash
# Leaks, in one command:
#   1. every test under LeakSanitizer: the asan preset (ASan + UBSan + LSan)
#      with leak detection on, so each test process fails if it ends with
#      unreleased memory;
#   2. valgrind memcheck (definite and indirect leaks, invalid accesses) over
#      the unit test executables of the default build that run without the
#      removal watcher's wait: valgrind 3.19 does not know the futex_waitv
#      system call, so the one test of that wait is left out under it.
# Exits non-zero at the first leak or error.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=report_objects=1 \
  ctest --preset asan -j "$jobs"

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
memcheck=(valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=9)
"${memcheck[@]}" build/default/tests/platform/platform_unit_test \
  --gtest_filter='-KernelObjectsTest.WaitForFirst*'
for test in base/base_unit_test device/device_unit_test device/device_link_test module/module_unit_test \
            api/api_unit_test api/export_table_test softtoken/softtoken_token_test support/test_support_selftest; do
  "${memcheck[@]}" "build/default/tests/$test"
done
echo "leaks: none found"
