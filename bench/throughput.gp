# Throughput against transfer size, from the data secmodule_bench writes with
# --plot-data (scripts/bench.sh --plot copies it to docs/throughput.dat).
# Run from the repository root: gnuplot bench/throughput.gp
set terminal pngcairo size 900,560 noenhanced
set output "docs/throughput.png"
set title "Throughput against transfer size (SM_COMMTEST and the raw stream, 2032-byte chunks)"
set xlabel "bytes per transfer"
set ylabel "MB/s"
set logscale x 2
set format x "%.0f"
set xtics rotate by -30
set key right bottom
set grid
plot "docs/throughput.dat" using 1:2 with linespoints title "library, two chunks in flight (one call)", \
     "" using 1:3 with linespoints title "library, one chunk in flight (2032-byte calls)", \
     "" using 1:4 with linespoints dashtype 2 title "raw stream, two in flight", \
     "" using 1:5 with linespoints dashtype 2 title "raw stream, one in flight"
