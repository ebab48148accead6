#!/usr/bin/env bash
# Builds the default preset, then runs the benchmarks: secmodule_bench starts
# a soft token and the raw baseline service in a private directory of its
# own, measures every figure and its limit in the same run (the median of
# several interleaved repetitions) and prints one table of ratios.
#
#   scripts/bench.sh                  full run (about five minutes)
#   scripts/bench.sh --plot           also writes docs/throughput.png (gnuplot)
#   scripts/bench.sh -- ARGS...       passes ARGS to secmodule_bench
#                                     (e.g. --bulk-bytes=16777216, --smoke)
set -euo pipefail
cd "$(dirname "$0")/.."

plot=0
args=()
while (($#)); do
  case "$1" in
    --plot) plot=1 ;;
    --) shift; args+=("$@"); break ;;
    *) args+=("$1") ;;
  esac
  shift
done

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target secmodule_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

build/default/bench/secmodule_bench \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --plot-data="$out/throughput.dat" "${args[@]}" | tee "$out/run.txt"

if ((plot)); then
  command -v gnuplot >/dev/null || { echo "gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
  cp "$out/throughput.dat" docs/throughput.dat
  gnuplot bench/throughput.gp
  echo "wrote docs/throughput.png"
fi
