#!/usr/bin/env bash
# The long hardening campaign (the quick forms run in CI):
#   1. every fuzz target for FUZZ_SECONDS (default 600) under libFuzzer with
#      ASan and UBSan (the fuzz preset); every input that crashes, times out
#      or leaks is copied into fuzz/corpus/<target>/ so that the replay tests
#      keep it for ever; with MERGE=1 the new coverage is merged (minimised)
#      into the seed corpus as well;
#   2. the removal-under-load and dying-process tests with many rounds
#      (HARDENING_ROUNDS, default 200; HARDENING_PROCESSES, default 400)
#      and the device service killed or stopped under load (HANGUP_ROUNDS,
#      default 100 for each way of ending) under the asan preset;
#   3. the lifecycle model (tests/module/lifecycle_model.h): MODEL_SEQUENCES
#      random sequences (default 10000) on Linux, and WIN32_MODEL_SEQUENCES
#      (default 2000) under Wine through the test driver (the win32 preset),
#      with their figures: notices expected and lost, registrations left
#      behind, the longest wait a live process saw on the counter mutex.
# Figures go to build/campaign/summary.txt.
#
#   scripts/campaign.sh                 everything, targets one after another
#   FUZZ_PARALLEL=1 scripts/campaign.sh the targets side by side, at most
#                                       FUZZ_JOBS (default 4) at a time
#   TARGETS="device_replies" FUZZ_SECONDS=60 scripts/campaign.sh
#   HARDENING=0 MODEL=0 scripts/campaign.sh   the fuzz targets only
#   FUZZ=0 HARDENING=0 scripts/campaign.sh    the lifecycle model only
#   WIN32_MODEL_SEQUENCES=0 ...               the model on Linux only
#
# Each target's line in the summary gives its time, executions, exit code,
# the faulting inputs kept, and its coverage (edges "cov", features "ft")
# over fuzz/corpus/<target> before the run and after it (after the merge
# with MERGE=1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-600}
targets=${TARGETS:-"device_replies certificates softtoken_frames softtoken_store smtokend_control smtool_args"}
jobs=${FUZZ_JOBS:-4}
rounds=${HARDENING_ROUNDS:-200}
processes=${HARDENING_PROCESSES:-400}
hangups=${HANGUP_ROUNDS:-100}
out=build/campaign
mkdir -p "$out"
summary=$out/summary.txt
: >"$summary"

model_sequences=${MODEL_SEQUENCES:-10000}
win32_model_sequences=${WIN32_MODEL_SEQUENCES:-2000}
[ "${FUZZ:-1}" = 0 ] && targets=""

if [ -n "$targets" ]; then
  scripts/openssl-fuzz.sh  # the instrumented libcrypto the fuzz preset links (cached)
  cmake --preset fuzz >/dev/null
  for t in $targets; do cmake --build --preset fuzz --target "${t}_fuzzer"; done
fi

# "cov: N ft: M" of the fuzzer over the seed corpus, without fuzzing.
coverage() {
  build/fuzz/fuzz/"${1}_fuzzer" -runs=0 "fuzz/corpus/$1" 2>&1 | grep -Eo 'INITED cov: [0-9]+ ft: [0-9]+' | tail -n1 |
    sed 's/INITED //' || echo "cov: ? ft: ?"
}

run_target() {
  local t=$1 work=$out/corpus-$t
  mkdir -p "$work"
  rm -f "$out/$t"-crash-* "$out/$t"-timeout-* "$out/$t"-leak-* "$out/$t"-oom-*  # an earlier run's
  local before
  before=$(coverage "$t")
  local status=0 extra=()
  # The control service answers each connection on a thread of its own that
  # frees its buffers after the client has seen the connection end, so
  # libFuzzer's check for leaks after each input races with it and reports
  # buffers that are freed a moment later. Leaks there are scripts/leaks.sh's
  # business (LeakSanitizer over every test).
  [ "$t" = smtokend_control ] && extra+=(-detect_leaks=0)
  build/fuzz/fuzz/"${t}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 "${extra[@]}" \
    -print_final_stats=1 -artifact_prefix="$out/$t-" "$work" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 || status=$?
  local kept=0
  for artifact in "$out/$t"-crash-* "$out/$t"-timeout-* "$out/$t"-leak-* "$out/$t"-oom-*; do
    [ -e "$artifact" ] || continue
    cp "$artifact" "fuzz/corpus/$t/$(basename "$artifact")"
    kept=$((kept + 1))
  done
  if [ "${MERGE:-0}" = 1 ]; then
    # Edges only (no hit counts): the inputs that reach code the corpus did
    # not, which keeps the corpus small.
    build/fuzz/fuzz/"${t}_fuzzer" -merge=1 -use_counters=0 "fuzz/corpus/$t" "$work" >>"$out/$t.log" 2>&1 || true
  fi
  local execs after
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  after=$(coverage "$t")
  echo "fuzz $t: ${seconds}s, $execs executions, exit $status, $kept faulting inputs kept;" \
    "corpus before: $before, after: $after" >>"$summary"
}

if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  running=0
  for t in $targets; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
  done
  wait
else
  for t in $targets; do run_target "$t"; done
fi

result=skipped
if [ "${HARDENING:-1}" != 0 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan --target hardening_test hardening_concurrency_test hardening_hangup_test \
    hardening_child smtokend
  HARDENING_ROUNDS=$rounds HARDENING_PROCESSES=$processes \
    build/asan/tests/hardening/hardening_concurrency_test --gtest_filter="RemovalUnderLoad*:DyingProcesses*" \
    >"$out/hardening.log" 2>&1 && result=passed || result=FAILED
  HANGUP_ROUNDS=$hangups build/asan/tests/hardening/hardening_hangup_test --gtest_filter="ServiceHangUp.UnderLoad*" \
    >"$out/hangup.log" 2>&1 || result=FAILED
  grep -E '^(rounds|processes|removal|killed)' "$out/hardening.log" >>"$summary" || true
  grep -E '^hang-up rounds' "$out/hangup.log" >>"$summary" || true
  echo "hardening rounds=$rounds processes=$processes hang-up rounds=$hangups: $result" >>"$summary"
fi

model=skipped
if [ "${MODEL:-1}" != 0 ]; then
  model=passed
  cmake --preset default >/dev/null
  cmake --build --preset default --target lifecycle_model_test sm_probe
  SM_MODEL_SEQUENCES=$model_sequences build/default/tests/module/lifecycle_model_test \
    >"$out/model-linux.log" 2>&1 || model=FAILED
  grep -E '^linux:' "$out/model-linux.log" >>"$summary" || true
  if [ "$win32_model_sequences" != 0 ]; then
    scripts/win32-deps.sh >/dev/null
    cmake --preset win32 >/dev/null
    cmake --build --preset win32
    # A subshell: the wineserver it starts ends with it.
    (
      . scripts/wine-env.sh
      wintest/driver-ctl.sh start build/win32/wintest/driver/trnusb.sys
      SM_WIN32_MODEL_SEQUENCES=$win32_model_sequences build/win32/wintest/peer/scripted_peer \
        wine build/win32/tests/win32/win32_lifecycle_model_test.exe \
        --gtest_filter='*RandomSequences*'
    ) >"$out/model-wine.log" 2>&1 || model=FAILED
    grep -E '^wine:' "$out/model-wine.log" >>"$summary" || true
  fi
  echo "lifecycle model sequences=$model_sequences (wine: $win32_model_sequences): $model" >>"$summary"
fi
cat "$summary"
[ "$result" != FAILED ] && [ "$model" != FAILED ]
