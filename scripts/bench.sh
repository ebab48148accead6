#!/usr/bin/env bash
# Builds the default preset, then runs the benchmarks: secmodule_bench starts
# a soft token and the raw baseline service in a private directory of its
# own, measures every figure and its limit in the same run (five interleaved
# repetitions: the median and the lowest and highest) and prints one table
# of ratios; secmodule_inprocess_bench then gives the library's own CPU per
# call and per chunk against a device that answers from memory, and
# secmodule_clients_bench runs 1 to 256 client processes on one soft token.
#
#   scripts/bench.sh                  full run (about ten minutes)
#   scripts/bench.sh --plot           also writes docs/throughput.png and
#                                     docs/clients.png (gnuplot)
#   scripts/bench.sh --cpus=8-11      pins both benchmarks (and the services
#                                     they start) to these CPUs (taskset)
#   scripts/bench.sh -- ARGS...       passes ARGS to secmodule_bench
#                                     (e.g. --bulk-bytes=16777216, --smoke)
#
# The machine and its load average are printed before and after each
# benchmark: a loaded machine moves the figures, and a figure whose spread
# covers its goal is reported as "noise", neither met nor missed.
set -euo pipefail
cd "$(dirname "$0")/.."

plot=0
cpus=""
args=()
while (($#)); do
  case "$1" in
    --plot) plot=1 ;;
    --cpus=*) cpus="${1#--cpus=}" ;;
    --) shift; args+=("$@"); break ;;
    *) args+=("$1") ;;
  esac
  shift
done

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target secmodule_bench secmodule_inprocess_bench secmodule_clients_bench >/dev/null

pin=()
if [[ -n "$cpus" ]]; then pin=(taskset -c "$cpus"); fi

. scripts/private-dir.sh
out=$(secmodule_private_dir secmodule-bench-out)
trap 'rm -rf "$out"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"${pin[@]}" build/default/bench/secmodule_bench \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --plot-data="$out/throughput.dat" "${args[@]}" | tee "$out/run.txt"

"${pin[@]}" build/default/bench/secmodule_inprocess_bench \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true | tee "$out/inprocess.txt"

"${pin[@]}" build/default/bench/secmodule_clients_bench --plot-data="$out/clients.dat" | tee "$out/clients.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

if ((plot)); then
  command -v gnuplot >/dev/null || { echo "gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
  cp "$out/throughput.dat" docs/throughput.dat
  cp "$out/clients.dat" docs/clients.dat
  gnuplot bench/throughput.gp
  gnuplot bench/clients.gp
  echo "wrote docs/throughput.png and docs/clients.png"
fi
